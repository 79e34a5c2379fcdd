"""Killing the process at random moments loses nothing: every file handed over is either where
it was put or stored under a committed object with the same content."""
import hashlib
import os
import random
import signal
import sqlite3
import threading
import time
from pathlib import Path

import requests

from conftest import call, server_config

RUNS = 24


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def file_sha(path: Path):
    try:
        return sha(path.read_bytes())
    except FileNotFoundError:
        return None  # taken by the running process meanwhile


def check_store(store: Path, inbox: Path, export: Path, handed_over: dict, edit: dict):
    """The invariants after a restart; returns a description of every violation."""
    problems = []
    # What still waits is looked at before the catalogue: the running process may import it in
    # between, and then the catalogue read afterwards holds it.
    waiting = {file_sha(p) for p in inbox.rglob("*") if p.is_file() and not p.is_symlink()}
    copy = export / edit.get("path", "-")
    copy_hash = file_sha(copy) if copy.exists() else None
    with sqlite3.connect(store / "store.db") as db:
        if db.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
            problems.append("integrity_check failed")
        rows = db.execute("SELECT id, hash FROM object WHERE type = 'file'").fetchall()
    # Every object's current content is whole: the newest version file carries its hash.
    stored = set()
    for id_, hash_ in rows:
        versions = sorted(store.glob(f"files/{id_}_*"), key=lambda p: int(p.name.split("_")[1]))
        if not versions:
            problems.append(f"object {id_} has no content file")
            continue
        if file_sha(versions[-1]) != hash_:
            problems.append(f"object {id_}: content {versions[-1].name} does not match its hash")
        stored.add(hash_)
    leftovers = [p.name for p in (store / "files").iterdir() if p.name.startswith(".") or p.suffix == ".link"]
    if leftovers:
        problems.append(f"half-written files in the store: {leftovers}")
    for hash_, what in handed_over.items():
        if hash_ not in stored and hash_ not in waiting:
            problems.append(f"lost: {what}")
    if edit.get("hash"):
        if edit["hash"] not in stored and copy_hash != edit["hash"]:
            problems.append("the last saved edit was lost")
    return problems


def test_sigkill_at_random_moments_loses_nothing(server_factory, sandbox):
    rng = random.Random(int(os.environ.get("VANDREL_CRASH_SEED", "20261215")))
    config = server_config()
    config["logLevel"] = {context: 1 for context in config["logLevel"]}
    store = sandbox.home / "stores/main"
    inbox = sandbox.work / "import/main"
    export = sandbox.work / "export/main"
    handed_over = {}   # content hash -> what it was
    edit = {}          # the object being edited: id, exported path, last saved content's hash
    serial = 0

    for run in range(RUNS + 1):
        server = server_factory(config)
        problems = check_store(store, inbox, export, handed_over, edit) if run else []
        assert not problems, f"after run {run - 1}: {problems}"
        if run == RUNS:
            break

        if not edit:
            answer = call(server.port, "object", "CREATE", {"method": "new", "type": "file",
                                                            "object": {"name": "diary.txt"}})
            assert answer["result"] == "CREATED"
            edit["id"] = answer["payload"]["id"]
            assert call(server.port, "object", "OPEN",
                        {"Objects": [{"id": edit["id"], "name": "diary"}]})["result"] == "OPENED"
            edit["path"] = f"{edit['id']}/diary.txt"

        # Files dropped into the import folder, some in folders.
        for i in range(rng.randint(2, 6)):
            serial += 1
            data = os.urandom(rng.choice([100, 5000, 200000]))
            folder = inbox / rng.choice(["", "Trips", "Trips/Alps", "Work"])
            folder.mkdir(parents=True, exist_ok=True)
            (folder / f"f{serial}.bin").write_bytes(data)
            handed_over[sha(data)] = f"imported f{serial}.bin"

        # Uploads: what the server answered as stored must survive.
        def upload(port, items):
            try:
                files = [("file", (name, data)) for name, data in items]
                answer = requests.post(f"http://localhost:{port}/upload", files=files, timeout=10).json()
                for (name, data), result in zip(items, answer.get("files") or []):
                    if result.get("success"):
                        handed_over[sha(data)] = f"uploaded {name}"
            except (requests.RequestException, ValueError):
                pass  # the process died mid-upload: nothing was promised
        items = []
        for _ in range(2):
            serial += 1
            items.append((f"u{serial}.bin", os.urandom(rng.choice([1000, 300000, 2000000]))))
        uploader = threading.Thread(target=upload, args=(server.port, items))
        uploader.start()

        # An edit of the exported copy, made a version by the next opening.
        content = f"entry {run}\n".encode() * rng.randint(1, 20000)
        copy = export / edit["path"]
        copy.parent.mkdir(parents=True, exist_ok=True)
        tmp = copy.with_name(".saving")
        tmp.write_bytes(content)
        tmp.rename(copy)  # as an editor saves: the file is whole at every moment
        edit["hash"] = sha(content)
        def reopen(port, id_):
            try:
                call(port, "object", "OPEN", {"Objects": [{"id": id_, "name": "diary"}]})
            except (OSError, ValueError, KeyError):
                pass  # killed before it answered
        opener = threading.Thread(target=reopen, args=(server.port, edit["id"]))
        opener.start()

        # The import waits for two quiet seconds, so moments up to four seconds cover it.
        time.sleep(rng.uniform(0.05, 4.0))
        server.proc.send_signal(signal.SIGKILL)
        server.proc.wait()
        uploader.join()
        opener.join()
