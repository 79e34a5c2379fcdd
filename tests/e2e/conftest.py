"""Shared fixtures: the built binary and a sandbox with its own HOME and working directory."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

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
        env["PATH"] = f"{self.bin}:{env.get('PATH', '/usr/bin:/bin')}"
        env.update(extra)
        return env

    def run(self, *args, binary=None, cwd=None, timeout=30, **env):
        return subprocess.run([str(binary or BINARY), *args], cwd=cwd or self.cwd,
                              env=self.env(**env), capture_output=True, text=True,
                              timeout=timeout)

    def opened_paths(self):
        return self.opened.read_text().splitlines() if self.opened.exists() else []

    def copy_binary(self, folder: Path) -> Path:
        folder.mkdir(parents=True, exist_ok=True)
        target = folder / "vandrel"
        shutil.copy2(BINARY, target)
        return target


@pytest.fixture
def sandbox(tmp_path):
    return Sandbox(tmp_path)
