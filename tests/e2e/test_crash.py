"""Killing the process at random moments, and in the middle of imports of many files, loses
nothing and stores nothing twice: every file handed over is either where it was put or stored
under exactly one committed object with the same content."""
import hashlib
import os
import random
import signal
import sqlite3
import struct
import threading
import time
import zlib
from collections import Counter
from pathlib import Path

import requests

from conftest import call, server_config
from test_import import wait_for

RUNS = 24
BATCH = 600  # files of one folder, imported in several groups


def png(seed: int) -> bytes:
    """A small PNG, different for every seed, so that its import makes a thumbnail."""
    raw = b"".join(b"\x00" + bytes([seed % 256, y, seed // 256 % 256]) * 8 for y in range(8))
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def file_sha(path: Path):
    try:
        return sha(path.read_bytes())
    except FileNotFoundError:
        return None  # taken by the running process meanwhile


def check_store(store: Path, inbox: Path, export: Path, handed_over: dict, edit: dict,
                settled=False):
    """The invariants after a restart, or with settled after a clean stop, when no creation can
    be between its steps; returns a description of every violation."""
    problems = []
    # What still waits is looked at before the catalogue: the running process may import it in
    # between, and then the catalogue read afterwards holds it.
    # os.walk, unlike rglob, goes past folders the running process deletes as it lists them.
    waiting = {file_sha(Path(d) / f) for d, _, files in os.walk(inbox) for f in files
               if not (Path(d) / f).is_symlink()}
    copy = export / edit.get("path", "-")
    copy_hash = file_sha(copy) if copy.exists() else None
    with sqlite3.connect(store / "store.db") as db:
        if db.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
            problems.append("integrity_check failed")
        rows = db.execute("SELECT id, hash FROM object WHERE type = 'file'").fetchall()
    # Every object's current content is whole: the newest version file carries its hash.
    contents = {}
    for p in (store / "files").iterdir():
        id_, _, version = p.name.partition("_")
        if version.isdigit():
            contents.setdefault(id_, []).append(p)
    stored = set()
    for id_, hash_ in rows:
        versions = sorted(contents.get(str(id_), []), key=lambda p: int(p.name.split("_")[1]))
        if not versions:
            problems.append(f"object {id_} has no content file")
            continue
        if file_sha(versions[-1]) != hash_:
            problems.append(f"object {id_}: content {versions[-1].name} does not match its hash")
        stored.add(hash_)
    if settled:
        leftovers = [p.name for folder in ("files", "thumbnails")
                     for p in (store / folder).iterdir() if p.name.startswith(".")]
        if leftovers:
            problems.append(f"half-written files in the store: {leftovers}")
    copies = Counter(h for _, h in rows)
    twice = [what for hash_, what in handed_over.items() if copies[hash_] > 1]
    if twice:
        problems.append(f"stored twice: {twice}")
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
    staging = sandbox.root / "staging"

    def stage(run):
        """A folder of many files, written a run ahead so that it is quiet when it is dropped;
        returns it with the contents it holds."""
        nonlocal serial
        batch, contents = staging / f"Batch{run}", {}
        for i in range(BATCH):
            serial += 1
            data = png(serial) if i % 100 == 0 else os.urandom(rng.choice([10, 3000]))
            name = f"p{serial}.png" if i % 100 == 0 else f"b{serial}.bin"
            folder = batch / ("" if i % 3 else "Sub")
            folder.mkdir(parents=True, exist_ok=True)
            (folder / name).write_bytes(data)
            contents[sha(data)] = f"batch file {name}"
        return batch, contents

    staged = stage(0)
    for run in range(RUNS + 1):
        server = server_factory(config)
        problems = check_store(store, inbox, export, handed_over, edit) if run else []
        assert not problems, f"after run {run - 1}: {len(problems)} problems: {problems[:10]}"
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

        # The staged folder is dropped at once; the next one is written meanwhile.
        batch = inbox / staged[0].name
        staged[0].rename(batch)
        handed_over.update(staged[1])
        staged = stage(run + 1) if run + 1 < RUNS else None
        if run % 2:
            # The import waits for two quiet seconds, so moments up to four seconds cover it.
            time.sleep(rng.uniform(0.05, 4.0))
        else:
            # Killed while the folder is being imported: its first group has committed and
            # taken its files away, later groups are open or committing.
            deadline = time.time() + 60
            while sum(len(files) for _, _, files in os.walk(batch)) == BATCH:
                assert time.time() < deadline, "the batch was not imported"
                time.sleep(0.001)
        server.proc.send_signal(signal.SIGKILL)
        server.proc.wait()
        uploader.join()
        opener.join()

    # In the end everything handed over is stored exactly once, and the store holds nothing that
    # no object owns: no content or thumbnail of a creation that never committed.
    wait_for(lambda: not any(files for _, _, files in os.walk(inbox)), timeout=120,
             what="an empty import folder")
    assert server.stop() == 0
    assert check_store(store, inbox, export, handed_over, edit, settled=True) == []
    with sqlite3.connect(store / "store.db") as db:
        rows = db.execute("SELECT id, hash, extension FROM object WHERE type = 'file'").fetchall()
        failed = dict(db.execute("SELECT hash, reason FROM previewFailed").fetchall())
    copies = Counter(h for _, h, _ in rows)
    assert [what for h, what in handed_over.items() if copies[h] != 1] == []
    files = {str(id_) for id_, _, _ in rows}
    # A picture whose decoding a kill cut short could as well have been the file that killed the
    # program: it is not decoded again, and says why. Every other picture has its thumbnail; the
    # diary may have its page (drawn once its text is read), and nothing else has one.
    assert set(failed.values()) <= {"the program ended while reading it"}
    pictures = {f"{id_}.png" for id_, h, ext in rows if ext == "png" and h not in failed}
    pages = {f"{id_}.txt" for id_, h, ext in rows if ext == "txt" and h not in failed}
    assert [p.name for p in (store / "files").glob("*_1") if p.name.split("_")[0] not in files] == []
    made = {p.name for p in (store / "thumbnails").iterdir()}
    assert pictures <= made, sorted(pictures - made)
    assert made <= pictures | pages, sorted(made - pictures - pages)
