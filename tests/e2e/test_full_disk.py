"""A store and a temp folder on small file systems of their own: imports and uploads that run out
of space fail cleanly, keep their sources and leave nothing half-written, the process keeps
serving, and on a disk without any room left the person can still delete objects."""
import errno
import hashlib
import json
import os
import sqlite3
import subprocess
import tempfile
import time
from pathlib import Path

import requests

from conftest import BINARY, call, server_config
from test_import import wait_for

MiB = 1024 * 1024
RESERVE = 4 * MiB  # what the store keeps for making room


def fill(folder):
    """Writes a file into folder until its file system has no room left."""
    with open(folder / "filler", "ab", buffering=0) as f:
        while os.statvfs(folder).f_bavail > 0:
            try:
                f.write(b"\0" * (64 * 1024))
            except OSError as e:
                assert e.errno == errno.ENOSPC


def test_imports_and_uploads_on_a_full_disk(sandbox):
    store = sandbox.home / "stores/main"
    temp = sandbox.work / "temp/main"
    inbox = sandbox.work / "import/main"
    for d in (store, temp, inbox):
        d.mkdir(parents=True)
    config = server_config()
    (sandbox.work / "config.json").write_text(json.dumps(config))
    # A mount namespace of its own lets the test mount size-limited file systems without being
    # root; the process sees them, the rest of the machine does not.
    script = (f"mount -t tmpfs -o size={3584 * 1024 + RESERVE} tmpfs '{store}' "
              f"&& mount -t tmpfs -o size=1m tmpfs '{temp}' && exec '{BINARY}'")
    log = open(sandbox.root / "stdout.txt", "w")
    proc = subprocess.Popen(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script],
                            cwd=sandbox.cwd, env=sandbox.env(DISPLAY=":97"), stdout=log,
                            stderr=subprocess.STDOUT)
    try:
        lock = sandbox.work / "application.lock"
        wait_for(lambda: lock.exists() and lock.read_text(), what="the start")
        port = int(lock.read_text())
        seen = Path(f"/proc/{proc.pid}/root")  # the process's view, with its mounts
        store_seen = seen / str(store).lstrip("/")

        def stored():
            # SQLite resolves the /proc link to the test's own view; a copy is read instead.
            # A fresh one each time: an earlier copy's shared memory would describe another log.
            snapshot = Path(tempfile.mkdtemp(dir=sandbox.root))
            for suffix in ("", "-wal"):
                source = store_seen / f"store.db{suffix}"
                if source.exists():
                    (snapshot / f"store.db{suffix}").write_bytes(source.read_bytes())
            with sqlite3.connect(snapshot / "store.db") as db:
                return dict(db.execute("SELECT hash, id FROM object").fetchall())

        # Six files of one MiB for a store of three and a half beside its reserve: two fit, the
        # rest cannot. The half is for the catalogue, whose write-ahead log grows by what the
        # background passes write meanwhile; SQLite commits nothing on a disk without room for it.
        assert (store_seen / "reserve").stat().st_size == RESERVE
        contents = {}
        for i in range(6):
            data = os.urandom(MiB)
            (inbox / f"big{i}.bin").write_bytes(data)
            contents[f"big{i}.bin"] = hashlib.sha256(data).hexdigest()
        wait_for(lambda: "error importing path" in (sandbox.work / "application.log").read_text(),
                 timeout=30, what="an import that runs out of space")
        time.sleep(1)
        have = stored()
        assert 0 < len(have) < 6
        for name, hash_ in contents.items():
            left = inbox / name
            if hash_ in have:
                content = seen / f"{str(store).lstrip('/')}/files/{have[hash_]}_1"
                assert hashlib.sha256(content.read_bytes()).hexdigest() == hash_
            else:
                assert hashlib.sha256(left.read_bytes()).hexdigest() == hash_, name
        unfinished = [p.name for p in (seen / str(store).lstrip("/") / "files").iterdir()
                      if p.name.startswith(".")]
        assert unfinished == []

        # An upload larger than the temp folder fails as an answer, and leaves nothing there.
        answer = requests.post(f"http://localhost:{port}/upload",
                               files=[("file", ("large.bin", os.urandom(2 * MiB)))], timeout=30)
        assert answer.status_code == 200 and answer.json() == {"files": [{"success": False}]}
        assert list((seen / str(temp).lstrip("/")).iterdir()) == []

        # Still serving: reads answer. On a disk without any room left the objects can still be
        # trashed and deleted for good: the reserve makes room for their commits, and the room
        # comes back. Twice: the second time the write-ahead log has been truncated, so no commit
        # can find room left inside it.
        assert call(port, "object", "RETRIEVE", {"limit": 10})["result"] == "RETRIEVED"
        for name in contents:
            (inbox / name).unlink(missing_ok=True)
        log_file = sandbox.work / "application.log"
        for round_, id_ in enumerate(sorted(have.values())):
            fill(store_seen)
            assert call(port, "object", "UPDATE", {"id": id_, "trash": True})["result"] == "UPDATED"
            assert call(port, "object", "DELETE", {"id": id_})["result"] == "DELETED"
            assert not (store_seen / f"files/{id_}_1").exists()
            assert os.statvfs(store_seen).f_bavail * os.statvfs(store_seen).f_frsize >= MiB // 2
            assert (store_seen / "reserve").stat().st_size == RESERVE
            assert (store_seen / "store.db-wal").stat().st_size == 0
            # Made again: at the load, then once in each round.
            assert log_file.read_text().count("' for making room") == round_ + 2
            # The space made free is used again: an upload and an import.
            small = requests.post(f"http://localhost:{port}/upload",
                                  files=[("file", (f"small{round_}.txt", b"fits again"))],
                                  timeout=30)
            assert small.json() == {"files": [{"success": True}]}
            note = f"note{round_}.txt".encode()
            (inbox / f"note{round_}.txt").write_bytes(note)
            wait_for(lambda: hashlib.sha256(note).hexdigest() in stored(), what="the import")
            (store_seen / "filler").unlink()
        # Whether the first round's trash found room left in the log was luck; the second's needed
        # the reserve.
        assert "are given back to make room" in log_file.read_text()
        assert proc.poll() is None
    finally:
        proc.terminate()
        proc.wait(timeout=15)
        log.close()
