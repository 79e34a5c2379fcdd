#!/usr/bin/python3
"""Object retrieval on a store of 1,000,000 objects, measured over the real WebSocket path.

Usage: retrieval_bench.py VANDREL_BINARY [--objects N] [--runs R]
The store is generated deterministically once into $VANDREL_BENCH_DATA (default
~/.cache/vandrel-bench) and reused; the binary runs against it from a scratch home."""
import argparse
import json
import os
import random
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import websocket

ROOT = Path(__file__).resolve().parents[1]
TAGS = 2000


def generate(path: Path, objects: int):
    rng = random.Random(20261215)
    tmp = path.with_suffix(".tmp")
    tmp.unlink(missing_ok=True)
    shutil.copy(ROOT / "templates/store.db", tmp)
    db = sqlite3.connect(tmp)
    db.execute("PRAGMA journal_mode=OFF")
    db.execute("PRAGMA synchronous=OFF")
    db.executemany("INSERT INTO tag (name) VALUES (?)", [(f"tag{t}",) for t in range(1, TAGS + 1)])
    syllables = ["ka", "ro", "mi", "tu", "sen", "par", "lo", "vin", "dor", "ex", "qua", "bel"]
    # Popularity falls off like 1/rank: a few tags are on a large share of the objects.
    weights = [1.0 / r for r in range(1, TAGS + 1)]
    batch_o, batch_t, batch_e = [], [], []
    for i in range(1, objects + 1):
        name = "".join(rng.choice(syllables) for _ in range(rng.randint(2, 5)))
        if i % 200000 == 7:
            name = "zebrafinch" + name  # a few selective file names
        date = 1500000000 + i * 60
        batch_o.append((name, rng.choice(["jpg", "png", "pdf", "txt", "docx"]), rng.randint(1, 9000),
                        date, date))
        for tag in set(rng.choices(range(1, TAGS + 1), weights, k=rng.randint(0, 8))):
            batch_t.append((i, tag))
        batch_e.append((i, date))
        if len(batch_o) == 50000:
            flush(db, batch_o, batch_t, batch_e)
    flush(db, batch_o, batch_t, batch_e)
    db.commit()
    db.close()
    tmp.rename(path)


def flush(db, objects, tags, events):
    db.executemany("INSERT INTO object (type,name,extension,size,hash,url,creationDate,changeDate,"
                   "created,trashed) VALUES ('file',?,?,?,'','',?,?,0,0)", objects)
    db.executemany("INSERT INTO objectTag VALUES (?,?)", tags)
    db.executemany("INSERT INTO objectEvent VALUES (?,1,'CREATED',?)", events)
    objects.clear(), tags.clear(), events.clear()


def pair_counts(path):
    db = sqlite3.connect(path)
    count = lambda a, b: db.execute(
        "SELECT COUNT(*) FROM (SELECT objectId FROM objectTag WHERE tagId=? INTERSECT "
        "SELECT objectId FROM objectTag WHERE tagId=?)", (a, b)).fetchone()[0]
    popular = (1, 2)
    rare = next((a, a + 1) for a in range(300, TAGS) if 0 < count(a, a + 1) < 100)
    return popular, count(*popular), rare, count(*rare)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--objects", type=int, default=1000000)
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    data = Path(os.environ.get("VANDREL_BENCH_DATA", Path.home() / ".cache/vandrel-bench"))
    data.mkdir(parents=True, exist_ok=True)
    store = data / f"retrieval-{args.objects}.db"
    if not store.exists():
        t = time.time()
        generate(store, args.objects)
        print(f"generated {store} in {time.time() - t:.0f} s", file=sys.stderr)
    popular, popular_n, rare, rare_n = pair_counts(store)

    with tempfile.TemporaryDirectory() as home:
        home = Path(home)
        (home / "Vandrel/stores/main").mkdir(parents=True)
        shutil.copy(store, home / "Vandrel/stores/main/store.db")
        (home / "Vandrel/config.json").write_text(json.dumps({
            "instances": [{"name": "main", "path": str(home / "Vandrel/stores/main")}],
            "webPort": 0}))
        db = sqlite3.connect(home / "Vandrel/stores/main/store.db")
        db.execute("UPDATE setting SET value='0' WHERE name='openOnStart'")
        db.commit()
        db.close()
        proc = subprocess.Popen([args.binary], cwd=ROOT, env={**os.environ, "HOME": str(home),
                                                              "DISPLAY": ""},
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            lock = home / "Vandrel/application.lock"
            while not (lock.exists() and lock.read_text()):
                time.sleep(0.1)
            ws = websocket.create_connection(f"ws://localhost:{lock.read_text()}/ws", timeout=120)
            page = {"limit": 100, "orderBy": "creationDate", "orderDir": "desc"}
            cases = [
                ("page of 100, no filter", page),
                ("page of 100, no filter, no order", {"limit": 100}),
                (f"tagIdsAnd popular pair ({popular_n} objects)", {**page, "tagIdsAnd": list(popular)}),
                (f"tagIdsAnd rare pair ({rare_n} objects)", {**page, "tagIdsAnd": list(rare)}),
                ("tagIdsNot of the most popular tag", {**page, "tagIdsNot": [1]}),
                ("filename matching a few objects", {**page, "filename": "zebrafinch"}),
                ("filename matching many objects", {**page, "filename": "sen"}),
                ("justCount, no filter", {"justCount": True}),
                ("justCount, popular pair", {"justCount": True, "tagIdsAnd": list(popular)}),
                ("page of 100 ordered by size", {**page, "orderBy": "size"}),
            ]
            print(f"{'request':48} {'median ms':>10} {'count':>9}")
            for name, payload in cases:
                times = []
                for run in range(args.runs):
                    message = json.dumps({"transactionNr": run, "requests": [
                        {"ressource": "object", "action": "RETRIEVE", "payload": payload}]})
                    t = time.perf_counter()
                    ws.send(message)
                    answer = json.loads(ws.recv())
                    times.append((time.perf_counter() - t) * 1000)
                    response = answer["responses"][0]
                    assert response["result"] == "RETRIEVED", response
                print(f"{name:48} {statistics.median(times):10.1f} "
                      f"{response['payload']['objectCount']:9}")
            ws.close()
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait()


if __name__ == "__main__":
    main()
