"""Start-up and the two exits, seen from outside the process."""
import json
import re

LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (INFO|WARNING|ERROR|FATAL ERROR) \w+: ")


def verbose_config(sandbox, **changes):
    """Writes the template configuration with INFO lines of "application" switched on."""
    config = json.loads((sandbox.cwd / "templates" / "config.json").read_text())
    config["logLevel"]["application"] = 3
    config.update(changes)
    sandbox.work.mkdir(parents=True, exist_ok=True)
    (sandbox.work / "config.json").write_text(json.dumps(config))
    return config


def test_first_start_creates_the_work_directory_and_later_starts_reuse_it(sandbox):
    result = sandbox.run()
    assert result.returncode == 0, result.stdout
    template = (sandbox.cwd / "templates" / "config.json").read_text()
    assert (sandbox.work / "config.json").read_text() == template
    assert (sandbox.work / "application.log").exists()

    (sandbox.work / "config.json").write_text(template.replace("8323", "8324"))
    assert sandbox.run().returncode == 0
    assert "8324" in (sandbox.work / "config.json").read_text()


def test_log_lines_and_the_empty_line_after_the_clean_exit(sandbox):
    verbose_config(sandbox)
    result = sandbox.run()
    assert result.returncode == 0
    work = sandbox.work
    assert result.stdout == (
        "INFO application: ### Vandrel environment loaded, starting now ###\n"
        f"INFO application: configuration file: '{work}/config.json'\n"
        f"INFO application: log file: '{work}/application.log'\n"
        "INFO application: ### Vandrel environment unloaded, stopping now ###\n\n")
    lines = (work / "application.log").read_text().split("\n")
    assert lines[-2:] == ["", ""]  # the last record ends in a newline, then the empty line
    assert all(LINE.match(line) for line in lines[:-2]), lines


def test_portable_mode_uses_the_executable_directory(sandbox):
    portable = sandbox.root / "portable"
    binary = sandbox.copy_binary(portable)
    (portable / "config.json").write_text(json.dumps({"instances": [{"name": "p", "path": "s"}]}))
    for name in ("templates", "texts"):
        (portable / name).symlink_to(sandbox.cwd / name)
    result = sandbox.run(binary=binary, cwd=portable)
    assert result.returncode == 0, result.stdout
    assert (portable / "application.log").exists()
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
    result = sandbox.run()
    assert result.returncode == 1
    assert "FATAL ERROR application: failed to read configuration file, " in result.stdout
    assert result.stdout.splitlines()[-1].startswith("### application exited prematurely, error: ")
    assert sandbox.opened_paths() == [str(sandbox.work / "application.log")]


def test_log_rotation_at_start(sandbox):
    verbose_config(sandbox)
    log = sandbox.work / "application.log"
    log.write_bytes(b"x" * 10485760)
    assert sandbox.run().returncode == 0
    assert not (sandbox.work / "application.log.1").exists()

    log.write_bytes(b"y" * 10485761)
    assert sandbox.run().returncode == 0
    assert (sandbox.work / "application.log.1").stat().st_size == 10485761
    assert all(LINE.match(line) for line in log.read_text().splitlines() if line)


def test_command_line(sandbox):
    for args in (["-instance", "main"], ["-instance=main"], ["--instance", "main"],
                 ["--instance=main"]):
        assert sandbox.run(*args).returncode == 0, args
    bad = sandbox.run("--bogus")
    assert bad.returncode == 2
    assert "Instance to use from configuration file" in bad.stderr
