#!/usr/bin/python3
"""Files stored twice on a store of 1,000,000 file objects, measured over the real WebSocket path.

Usage: duplicates_bench.py VANDREL_BINARY [--objects N] [--runs R]
The store (random SHA-256 hashes; about 1 % of the objects copy one of the 5,000 before them,
2 % are in the trash) is generated deterministically once into $VANDREL_BENCH_DATA (default
~/.cache/vandrel-bench) and reused; the binary runs against it from a scratch home. The reference
is the same answer asked in plain SQL through Python's sqlite3 of the copy the server used, after
it has ended."""
import argparse
import random
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

from table import result
from vandrel_bench import ROOT, Server, data_dir


def generate(path: Path, objects: int):
    rng = random.Random(20261214)
    tmp = path.with_suffix(".tmp")
    tmp.unlink(missing_ok=True)
    shutil.copy(ROOT / "templates/store.db", tmp)
    db = sqlite3.connect(tmp)
    db.execute("PRAGMA journal_mode=OFF")
    db.execute("PRAGMA synchronous=OFF")
    recent, batch = [], []
    for i in range(1, objects + 1):
        if i > 1000 and rng.random() < 0.01:
            hash_, size = rng.choice(recent)
        else:
            hash_, size = f"{rng.getrandbits(256):064x}", rng.randint(1, 90000)
        recent.append((hash_, size))
        del recent[:-5000]
        date = 1500000000 + i * 60
        batch.append((f"file{i}", rng.choice(["jpg", "png", "pdf", "mp4"]), size, hash_, date, date,
                      1 if rng.random() < 0.02 else 0))
        if len(batch) == 50000:
            flush(db, batch)
    flush(db, batch)
    db.commit()
    db.close()
    tmp.rename(path)


def flush(db, objects):
    db.executemany("INSERT INTO object (type,name,extension,size,hash,url,creationDate,changeDate,"
                   "created,trashed) VALUES ('file',?,?,?,?,'',?,?,0,?)", objects)
    objects.clear()


TWICE = ("SELECT hash FROM object WHERE type = 'file' AND trashed = 0 GROUP BY hash "
         "HAVING COUNT(*) > 1")


def plain_sql(db, payload):
    """The same answer written the plain way: the count and the page of the objects stored
    twice, or the copies of one object."""
    if payload.get("objectIds"):
        (id_,) = payload["objectIds"]
        return [db.execute("SELECT id, name, extension, size FROM object WHERE hash = (SELECT hash "
                           "FROM object WHERE id = ?) AND id <> ? AND type = 'file'",
                           (id_, id_)).fetchall()]
    where = f"type = 'file' AND trashed = 0 AND hash IN ({TWICE})"
    return [db.execute(f"SELECT COUNT(*), COUNT(DISTINCT hash) FROM object WHERE {where}").fetchall(),
            db.execute(f"SELECT id, name, extension, size, hash FROM object WHERE {where} "
                       "ORDER BY size DESC, hash, id LIMIT ? OFFSET ?",
                       (payload["limit"], payload.get("offset", 0))).fetchall()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--objects", type=int, default=1000000)
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    data = data_dir()
    store = data / f"duplicates-{args.objects}.db"
    if not store.exists():
        t = time.time()
        generate(store, args.objects)
        print(f"generated {store} in {time.time() - t:.0f} s", file=sys.stderr)
    with sqlite3.connect(store) as db:
        copied = db.execute(f"SELECT MIN(id) FROM object WHERE trashed = 0 AND hash IN ({TWICE})").fetchone()[0]
    cases = [
        ("view, first page of 100", {"limit": 100}),
        ("view, page of 100 at offset 10,000", {"limit": 100, "offset": 10000}),
        ("copies of one object", {"objectIds": [copied]}),
    ]

    with tempfile.TemporaryDirectory(dir=data) as home:
        home = Path(home)
        copy = home / "store/store.db"
        copy.parent.mkdir(parents=True)
        shutil.copy(store, copy)
        db = sqlite3.connect(copy)
        db.execute("UPDATE setting SET value='0' WHERE name IN ('openOnStart', 'updateOnStart')")
        db.commit()
        db.close()
        ours, counts = {}, {}
        with Server(args.binary, home, {"instances": [{"name": "main", "path": str(copy.parent)}],
                                        "webPort": 0}) as server:
            client = server.connect(timeout=120)
            for name, payload in cases:
                times = []
                for run in range(args.runs):
                    elapsed, response = client.call("duplicate", "RETRIEVE", payload, run)
                    times.append(elapsed)
                    assert response["result"] == "RETRIEVED", response
                ours[name] = statistics.median(times)
                counts[name] = (response["payload"]["objectCount"], response["payload"]["groupCount"])
            client.close()

        db = sqlite3.connect(copy)
        reference = {}
        for name, payload in cases:
            times = []
            for _ in range(args.runs):
                t = time.perf_counter()
                rows = plain_sql(db, payload)
                times.append((time.perf_counter() - t) * 1000)
            if not payload.get("objectIds"):
                assert tuple(rows[0][0]) == counts[name], (name, rows[0][0], counts[name])
            else:
                assert len(rows[0]) == counts[name][0], (name, rows[0], counts[name])
            reference[name] = statistics.median(times)
        db.close()

    print(f"{'request':40} {'median ms':>10} {'plain SQL ms':>13} {'objects, groups':>16}")
    for name, _ in cases:
        print(f"{name:40} {ours[name]:10.1f} {reference[name]:13.1f} {str(counts[name]):>16}")
    for name, _ in cases:
        print(result(f"files stored twice at {args.objects:,}: {name}", round(ours[name], 2), "ms",
                     "the same answer in plain SQL, Python sqlite3, same store",
                     round(reference[name], 2)))


if __name__ == "__main__":
    main()
