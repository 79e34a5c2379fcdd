#!/usr/bin/python3
"""Object retrieval on a store of 1,000,000 objects, measured over the real WebSocket path.

Usage: retrieval_bench.py VANDREL_BINARY [--objects N] [--runs R]
The store is generated deterministically once into $VANDREL_BENCH_DATA (default
~/.cache/vandrel-bench) and reused; the binary runs against it from a scratch home. The
reference is the same answer (count, page, tags among the matches) asked in plain SQL through
Python's sqlite3 of the copy the server used, after it has ended."""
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

from table import result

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


def plain_sql(db, payload):
    """The statements that give the same answer written directly (the count, the page and the
    tags among the matches), with the filters shaped as the server shapes them: the rarest tag
    first, and the trash flag kept off the index when a narrower term can drive the search."""
    where, args = [], {}
    tags = sorted(payload.get("tagIdsAnd", []), key=lambda t: db.execute(
        "SELECT COUNT(*) FROM objectTag WHERE tagId = ?", (t,)).fetchone()[0])
    driven = bool(tags or payload.get("filename"))
    where.append(("+o.trashed" if driven else "o.trashed") + " = 0")
    if tags:
        where.append("o.id IN (SELECT a.objectId FROM objectTag AS a WHERE a.tagId = "
                     f"{tags[0]}" + "".join(f" AND EXISTS (SELECT 1 FROM objectTag WHERE objectId = "
                                            f"a.objectId AND tagId = {t})" for t in tags[1:]) + ")")
    if payload.get("tagIdsNot"):
        where.append("o.id NOT IN (SELECT objectId FROM objectTag WHERE tagId IN "
                     f"({','.join(map(str, payload['tagIdsNot']))}))")
    if payload.get("filename"):
        args["f"] = f"%{payload['filename']}%"
        where.append("o.id IN (SELECT rowid FROM objectName WHERE name LIKE :f) AND o.name LIKE :f")
    cond = " AND ".join(where)
    statements = [f"SELECT COUNT(*) FROM object AS o WHERE {cond}"]
    if not payload.get("justCount"):
        key = {"creationDate": "o.creationDate", "size": "o.size"}.get(payload.get("orderBy"))
        order = f"{key} DESC, o.id DESC" if key else "o.id"
        statements.append(
            "SELECT o.id, o.type, o.name, o.extension, o.size, o.url, o.changeDate, o.creationDate, "
            "o.created, o.trashed, (SELECT group_concat(tagId, ',') FROM objectTag WHERE objectId = o.id) "
            f"FROM object AS o WHERE {cond} ORDER BY {order} LIMIT {payload['limit']}")
        filter_tags = ",".join(map(str, payload.get("tagIdsAnd", []) + payload.get("tagIdsNot", [])))
        statements.append(
            "SELECT tagId, COUNT(objectId) AS count FROM objectTag WHERE objectId IN (SELECT o.id "
            f"FROM object AS o WHERE {cond}) AND tagId NOT IN ({filter_tags}) GROUP BY tagId "
            "ORDER BY count DESC, tagId")
    return statements, args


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

    with tempfile.TemporaryDirectory(dir=data) as home:
        home = Path(home)
        copy = home / "Vandrel/stores/main/store.db"
        copy.parent.mkdir(parents=True)
        shutil.copy(store, copy)
        (home / "Vandrel/config.json").write_text(json.dumps({
            "instances": [{"name": "main", "path": str(copy.parent)}], "webPort": 0}))
        db = sqlite3.connect(copy)
        db.execute("UPDATE setting SET value='0' WHERE name IN ('openOnStart', 'updateOnStart')")
        db.commit()
        db.close()
        proc = subprocess.Popen([args.binary], cwd=ROOT, env={**os.environ, "HOME": str(home),
                                                              "DISPLAY": ""},
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ours, counts = {}, {}
        try:
            lock = home / "Vandrel/application.lock"
            while not (lock.exists() and lock.read_text()):
                time.sleep(0.1)
            ws = websocket.create_connection(f"ws://localhost:{lock.read_text()}/ws", timeout=120)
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
                ours[name] = statistics.median(times)
                counts[name] = response["payload"]["objectCount"]
            ws.close()
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait()

        # The same answers straight from the copy the server has just used (its indexes made).
        db = sqlite3.connect(copy)
        reference = {}
        for name, payload in cases:
            times = []
            for _ in range(args.runs):
                t = time.perf_counter()
                statements, params = plain_sql(db, payload)
                rows = [db.execute(sql, params).fetchall() for sql in statements]
                times.append((time.perf_counter() - t) * 1000)
            assert rows[0][0][0] == counts[name], (name, rows[0][0][0], counts[name])
            reference[name] = statistics.median(times)
        db.close()

    print(f"{'request':48} {'median ms':>10} {'plain SQL ms':>13} {'count':>9}")
    for name, _ in cases:
        print(f"{name:48} {ours[name]:10.1f} {reference[name]:13.1f} {counts[name]:9}")
    for name, _ in cases:
        print(result(f"retrieval at {args.objects:,}: {name}", round(ours[name], 2), "ms",
                     "the same answer in plain SQL, Python sqlite3, same store",
                     round(reference[name], 2)))


if __name__ == "__main__":
    main()
