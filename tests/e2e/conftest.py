"""Shared fixtures: the built binary and a sandbox with its own HOME and working directory."""
import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest
import websocket

SOURCE_DIR = Path(os.environ.get("VANDREL_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BINARY = Path(os.environ.get("VANDREL_BINARY", SOURCE_DIR / "build" / "vandrel"))


class Sandbox:
    """A fresh HOME, a working directory holding templates/, texts/ and www/, and a fake
    desktop opener first on PATH that records what it was asked to open."""

    def __init__(self, root: Path):
        self.root = root
        self.home = root / "home"
        self.cwd = root / "cwd"
        self.bin = root / "bin"
        for d in (self.home, self.cwd, self.bin):
            d.mkdir()
        for name in ("templates", "texts", "www"):
            if (SOURCE_DIR / name).exists():
                (self.cwd / name).symlink_to(SOURCE_DIR / name)
        self.opened = root / "opened.txt"
        opener = self.bin / "xdg-open"
        opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.opened}"\n')
        opener.chmod(0o755)

    @property
    def work(self) -> Path:
        return self.home / "Vandrel"

    def env(self, **extra):
        env = dict(os.environ)
        env["HOME"] = str(self.home)
        # Never the real configuration folder: start at login writes there.
        env["XDG_CONFIG_HOME"] = str(self.home / ".config")
        env["PATH"] = f"{self.bin}:{env.get('PATH', '/usr/bin:/bin')}"
        env.update(extra)
        return env

    def run(self, *args, binary=None, cwd=None, timeout=30, **env):
        return subprocess.run([str(binary or BINARY), *args], cwd=cwd or self.cwd,
                              env=self.env(**env), capture_output=True, text=True,
                              timeout=timeout)

    def opened_paths(self):
        return self.opened.read_text().splitlines() if self.opened.exists() else []

    def open_counter(self):
        """A function that waits for the next thing opened after now and returns it: the
        opener runs in the background, after the request that asked for it was answered. The
        page a start opens (http://localhost:...) may come at any time and is passed over."""
        def asked():
            return [p for p in self.opened_paths() if not p.startswith("http://localhost:")]
        count = len(asked())

        def next_opened(timeout=10):
            nonlocal count
            count += 1
            deadline = time.time() + timeout
            while len(asked()) < count and time.time() < deadline:
                time.sleep(0.05)
            assert len(asked()) >= count, self.opened_paths()
            return asked()[count - 1]
        return next_opened

    def wait_opened(self, count, timeout=10):
        """What was opened, once at least count things were; a start opens after its lock."""
        deadline = time.time() + timeout
        while len(self.opened_paths()) < count and time.time() < deadline:
            time.sleep(0.05)
        return self.opened_paths()

    def copy_binary(self, folder: Path) -> Path:
        folder.mkdir(parents=True, exist_ok=True)
        target = folder / "vandrel"
        shutil.copy2(BINARY, target)
        # The decoder worker goes where the program looks for it: beside it.
        shutil.copy2(BINARY.parent / "vandrel-decoder", folder / "vandrel-decoder")
        return target


@pytest.fixture
def sandbox(tmp_path):
    return Sandbox(tmp_path)


def make_document(kind, path, *words):
    """Writes a document holding the words with the tool built beside the binary (see
    make_documents for the kinds) and returns its bytes."""
    # Cairo's text keeps fontconfig's caches until the process ends.
    subprocess.run([str(BINARY.parent / "make_documents"), kind, str(path), *words],
                   check=True, env={**os.environ, "ASAN_OPTIONS": "detect_leaks=0"})
    return Path(path).read_bytes()


def answer_on(ws):
    """The next answer on ws; broadcasts (an import's progress, say) that come first are passed
    over."""
    while "message" in (decoded := json.loads(ws.recv())):
        pass
    return decoded


def call(port, ressource, action, payload, timeout=10):
    """One request on a connection of its own; returns its response."""
    ws = websocket.create_connection(f"ws://localhost:{port}/ws", timeout=timeout)
    try:
        ws.send(json.dumps({"transactionNr": 1, "requests": [
            {"ressource": ressource, "action": action, "payload": payload}]}))
        return answer_on(ws)["responses"][0]
    finally:
        ws.close()


class Server:
    """A running Vandrel process in a sandbox, headless (DISPLAY names no server)."""

    def __init__(self, sandbox: Sandbox, config: dict, args=(), expect_port=True, binary=None,
                 cwd=None, **env):
        self.sandbox = sandbox
        sandbox.work.mkdir(parents=True, exist_ok=True)
        (sandbox.work / "config.json").write_text(json.dumps(config))
        # A leftover from an earlier process would look like this one's lock.
        (sandbox.work / "application.lock").unlink(missing_ok=True)
        self.stdout = sandbox.root / "stdout.txt"
        self.proc = subprocess.Popen([str(binary or BINARY), *args], cwd=cwd or sandbox.cwd,
                                     env=sandbox.env(**{"DISPLAY": ":97", **env}),
                                     stdout=open(self.stdout, "w"), stderr=subprocess.STDOUT)
        self.port = self._wait_for_port() if expect_port else None

    def _wait_for_port(self):
        lock = self.sandbox.work / "application.lock"
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"vandrel ended early:\n{self.output()}")
            if lock.exists() and lock.read_text():
                return int(lock.read_text())
            time.sleep(0.05)
        raise AssertionError(f"vandrel did not start:\n{self.output()}")

    def output(self):
        return self.stdout.read_text()

    def log(self):
        return (self.sandbox.work / "application.log").read_text()

    @property
    def url(self):
        return f"http://localhost:{self.port}"

    def ws(self, **options):
        return websocket.create_connection(f"ws://localhost:{self.port}/ws", timeout=10, **options)

    def request(self, *requests, nr=1, ws=None):
        """Sends one message with the given (ressource, action, payload) requests; returns the
        decoded answer."""
        own = ws is None
        ws = ws or self.ws()
        try:
            ws.send(json.dumps({"transactionNr": nr, "requests": [
                {"ressource": r, "action": a, "payload": p} for r, a, p in requests]}))
            return answer_on(ws)
        finally:
            if own:
                ws.close()

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(timeout=timeout)
        return self.proc.returncode


def server_config(stores=("main",), web_port=0, **levels):
    """A configuration with the given stores under the sandbox's home and verbose logging."""
    log_level = {c: 3 for c in ("application", "database", "export", "fileSystemWatcher",
                                "import", "jsonRequest", "versioning", "webServer")}
    log_level.update(levels)
    return {"instanceActive": stores[0],
            "instances": [{"name": s, "path": "{HOMEDIR}/stores/" + s, "relative": False}
                          for s in stores],
            "logLevel": log_level, "webPort": web_port}


@pytest.fixture
def server_factory(sandbox):
    started = []

    def start(config=None, args=(), expect_port=True, **options):
        s = Server(sandbox, config or server_config(), args, expect_port, **options)
        started.append(s)
        return s

    yield start
    for s in started:
        if s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait()


@pytest.fixture
def server(server_factory):
    return server_factory()
