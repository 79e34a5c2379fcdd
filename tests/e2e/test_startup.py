"""Start-up and the two exits, seen from outside the process."""
import json
import os
import re
import signal
import subprocess
import time

from conftest import BINARY, server_config

LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (INFO|WARNING|ERROR|FATAL ERROR) \w+: ")


def start_and_stop(sandbox, *args, cwd=None, binary=None, work=None):
    """Starts vandrel, waits until it serves, ends it with SIGTERM; returns (code, stdout)."""
    work = work or sandbox.work
    lock = work / "application.lock"
    lock.unlink(missing_ok=True)  # a leftover would look like the new process's lock
    proc = subprocess.Popen([str(binary or BINARY), *args], cwd=cwd or sandbox.cwd,
                            env=sandbox.env(DISPLAY=":97"), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    deadline = time.time() + 20
    while not (lock.exists() and lock.read_text()) and proc.poll() is None:
        assert time.time() < deadline, "vandrel did not start"
        time.sleep(0.05)
    proc.send_signal(signal.SIGTERM)
    out, _ = proc.communicate(timeout=20)
    return proc.returncode, out


def write_config(sandbox, config):
    sandbox.work.mkdir(parents=True, exist_ok=True)
    (sandbox.work / "config.json").write_text(json.dumps(config))


def test_first_start_creates_the_work_directory_and_later_starts_reuse_it(sandbox):
    code, out = start_and_stop(sandbox)
    assert code == 0, out
    template = (sandbox.cwd / "templates" / "config.json").read_text()
    assert (sandbox.work / "config.json").read_text() == template
    assert (sandbox.work / "application.log").exists()
    assert (sandbox.home / "Vandrel/stores/main/store.db").exists()
    for backup in ("store.db.weekly", "store.db.monthly"):
        assert (sandbox.home / "Vandrel/stores/main" / backup).exists()

    changed = template.replace('"webPort": 8323', '"webPort": 0')
    (sandbox.work / "config.json").write_text(changed)
    assert start_and_stop(sandbox)[0] == 0
    assert (sandbox.work / "config.json").read_text() == changed


def test_log_lines_and_the_empty_line_after_the_clean_exit(sandbox):
    write_config(sandbox, server_config())
    code, out = start_and_stop(sandbox)
    assert code == 0
    work = sandbox.work
    assert out.startswith(
        "INFO application: ### Vandrel environment loaded, starting now ###\n"
        f"INFO application: configuration file: '{work}/config.json'\n"
        f"INFO application: log file: '{work}/application.log'\n")
    assert out.endswith("INFO application: ### Vandrel environment unloaded, stopping now ###\n\n")
    lines = (work / "application.log").read_text().split("\n")
    assert lines[-2:] == ["", ""]  # the last record ends in a newline, then the empty line
    assert all(LINE.match(line) for line in lines[:-2]), lines


def test_portable_mode_uses_the_executable_directory(sandbox):
    portable = sandbox.root / "portable"
    binary = sandbox.copy_binary(portable)
    (portable / "config.json").write_text(json.dumps(
        {"instances": [{"name": "p", "path": "stores/p", "relative": True}]}))
    for name in ("templates", "texts", "www"):
        (portable / name).symlink_to(sandbox.cwd / name)
    code, out = start_and_stop(sandbox, binary=binary, cwd=portable, work=portable)
    assert code == 0, out
    assert (portable / "application.log").exists()
    assert (portable / "stores/p/store.db").exists()
    assert (portable / "import/p").is_dir()
    assert not sandbox.work.exists()


def test_premature_exits(sandbox):
    # No configuration template in the working directory on a first start in home mode.
    bare = sandbox.root / "bare"
    bare.mkdir()
    result = sandbox.run(cwd=bare)
    assert result.returncode == 1
    assert result.stdout.endswith(
        "### application exited prematurely, error: open templates/config.json: "
        "No such file or directory ###\n")

    # A configuration that is not JSON: a fatal line, the log shown, and the premature exit.
    (sandbox.work / "config.json").write_text("{not json")
    result = sandbox.run(DISPLAY=":97")
    assert result.returncode == 1
    assert "FATAL ERROR application: failed to read configuration file, " in result.stdout
    assert result.stdout.splitlines()[-1].startswith("### application exited prematurely, error: ")
    assert sandbox.wait_opened(1) == [str(sandbox.work / "application.log")]


def test_log_rotation_at_start(sandbox):
    write_config(sandbox, server_config())
    log = sandbox.work / "application.log"
    log.write_bytes(b"x" * 10485760)
    assert start_and_stop(sandbox)[0] == 0
    assert not (sandbox.work / "application.log.1").exists()

    log.write_bytes(b"y" * 10485761)
    assert start_and_stop(sandbox)[0] == 0
    assert (sandbox.work / "application.log.1").stat().st_size == 10485761
    assert all(LINE.match(line) for line in log.read_text().splitlines() if line)


def test_command_line(sandbox):
    write_config(sandbox, server_config(stores=("main", "second")))
    for args in (["-instance", "second"], ["--instance=second"]):
        code, out = start_and_stop(sandbox, *args)
        assert code == 0, args
        assert "INFO application: # loading instance 'second'" in out
    bad = sandbox.run("--bogus")
    assert bad.returncode == 2
    assert "Instance to use from configuration file" in bad.stderr


def test_a_browser_that_cannot_be_opened_or_never_returns_leaves_the_program_running(sandbox):
    write_config(sandbox, server_config())
    # An opener that fails as xdg-open does without a configured browser.
    opener = sandbox.bin / "xdg-open"
    opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{sandbox.opened}"\nexit 3\n')
    code, out = start_and_stop(sandbox)
    assert code == 0, out
    assert "WARNING application: the desktop could not open 'http://localhost:" in out
    assert re.search(r"^open http://localhost:\d+ in your browser$", out, re.M), out

    # An opener that runs the browser in the foreground and never ends: the start goes on, and
    # a signal still ends the program at once.
    fifo = sandbox.root / "browser"
    os.mkfifo(fifo)
    opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{sandbox.opened}"\nread x < "{fifo}"\n')
    lock = sandbox.work / "application.lock"
    lock.unlink()
    output = sandbox.root / "out.txt"
    with open(output, "w") as out_file:
        proc = subprocess.Popen([str(BINARY)], cwd=sandbox.cwd, env=sandbox.env(DISPLAY=":97"),
                                stdout=out_file, stderr=subprocess.STDOUT)
    try:
        assert len(sandbox.wait_opened(2)) == 2
        deadline = time.time() + 20
        while not (lock.exists() and lock.read_text()):
            assert time.time() < deadline and proc.poll() is None, output.read_text()
            time.sleep(0.05)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=20) == 0
    finally:
        try:  # lets the opener end
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            os.write(fd, b"\n")
            os.close(fd)
        except OSError:
            pass  # no opener is reading
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert output.read_text().endswith("### Vandrel environment unloaded, stopping now ###\n\n")
