#!/usr/bin/python3
"""Object retrieval on a store of 1,000,000 objects, measured over the real WebSocket path.

Usage: retrieval_bench.py VANDREL_BINARY [--objects N] [--runs R]
The store is generated deterministically once into $VANDREL_BENCH_DATA (default
~/.cache/vandrel-bench) and reused; the binary runs against it from a scratch home. The
reference is the same answer (count, page, tags among the matches) asked in plain SQL through
Python's sqlite3 of the copy the server used, after it has ended."""
import argparse
import json
import random
import re
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

from table import result
from vandrel_bench import ROOT, Server, data_dir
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
    driven = bool(tags or payload.get("filename") or payload.get("opened"))
    trash = "1" if payload.get("trashed") else "0"
    where.append(("+o.trashed" if driven else "o.trashed") + " = " + trash)
    if payload.get("opened"):
        where.append("o.id IN (SELECT objectId FROM objectOpen)")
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
        key = {"creationDate": "o.creationDate", "size": "o.size",
               "filename": "o.name COLLATE NOCASE",
               "tagCount": "(SELECT COUNT(*) FROM objectTag WHERE objectId = o.id)"}.get(
            payload.get("orderBy"))
        if key:
            order = f"{key} DESC, o.id DESC"
        elif payload.get("opened"):
            order = "(SELECT MAX(date) FROM objectOpen WHERE objectId = o.id) DESC, o.id DESC"
        else:
            order = "o.id"
        statements.append(
            "SELECT o.id, o.type, o.name, o.extension, o.size, o.url, o.changeDate, o.creationDate, "
            "o.created, o.trashed, (SELECT group_concat(tagId, ',') FROM objectTag WHERE objectId = o.id) "
            f"FROM object AS o WHERE {cond} ORDER BY {order} LIMIT {payload['limit']} "
            f"OFFSET {payload.get('offset', 0)}")
        filter_tags = ",".join(map(str, payload.get("tagIdsAnd", []) + payload.get("tagIdsNot", [])))
        statements.append(
            "SELECT tagId, COUNT(objectId) AS count FROM objectTag WHERE objectId IN (SELECT o.id "
            f"FROM object AS o WHERE {cond}) AND tagId NOT IN ({filter_tags}) GROUP BY tagId "
            "ORDER BY count DESC, tagId")
    return statements, args


def prepare(copy):
    """Some objects in the trash (one in fifty) and 100 objects opened, on the scratch copy."""
    db = sqlite3.connect(copy)
    db.execute("UPDATE setting SET value='0' WHERE name IN ('openOnStart', 'updateOnStart')")
    db.execute("UPDATE object SET trashed = 1 WHERE id % 50 = 3")
    db.executemany("INSERT INTO objectOpen (objectId, date) VALUES (?, ?)",
                   [(i * 9973 % 1000000 + 1, 1700000000 + i) for i in range(100)])
    db.commit()
    db.close()


def index_ready(log, proc, timeout=120):
    """Waits for the server's line saying its retrieval index is ready, and returns its figures."""
    deadline = time.time() + timeout
    pattern = re.compile(r"retrieval index ready: (\d+) objects, (\d+) tag pairs, ([\d.]+) MiB, "
                         r"(\d+) ms")
    while time.time() < deadline:
        found = pattern.search(log.read_text(errors="replace")) if log.exists() else None
        if found:
            return {"objects": int(found[1]), "pairs": int(found[2]), "mib": float(found[3]),
                    "ms": int(found[4])}
        if proc.poll() is not None:
            raise SystemExit("the server ended before its index was ready")
        time.sleep(0.05)
    raise SystemExit("the retrieval index was not ready in time")


def rss_mib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--objects", type=int, default=1000000)
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    data = data_dir()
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
        ("page of 100 ordered by name", {**page, "orderBy": "filename"}),
        ("page of 100 ordered by tag count", {**page, "orderBy": "tagCount"}),
        ("page of 100 at offset 500,000", {**page, "offset": 500000}),
        ("page of 100 at offset 500,000 by name", {**page, "orderBy": "filename", "offset": 500000}),
        ("page of 100, the trash", {**page, "trashed": True}),
        ("page of 100, the opened view", {"limit": 100, "opened": True}),
    ]

    with tempfile.TemporaryDirectory(dir=data) as home:
        home = Path(home)
        copy = home / "store/store.db"
        copy.parent.mkdir(parents=True)
        shutil.copy(store, copy)
        prepare(copy)
        server = Server(args.binary, home, {
            "instances": [{"name": "main", "path": str(copy.parent)}], "webPort": 0,
            "logLevel": {"application": 3}})
        ours, counts, answers, floor = {}, {}, {}, {}
        try:
            # The client checks no UTF-8: in Python it costs about 0.15 ms per kilobyte received, which
            # would be measured as the server's time.
            client = server.connect(timeout=120, skip_utf8_validation=True)

            def ask(payload, nr=0):
                elapsed, response = client.call("object", "RETRIEVE", payload, nr)
                assert response["result"] == "RETRIEVED", response
                return elapsed, response["payload"]

            # Asked while the index is still being built: the database answers.
            during_build, _ = ask(page)
            ready = index_ready(server.log, server.proc)
            # The server pings an idle connection and drops it when no answer came: a client
            # that waited for the index without reading connects again.
            client.close()
            client = server.connect(timeout=120, skip_utf8_validation=True)
            rss = rss_mib(server.proc.pid)
            first_name, _ = ask({**page, "filename": "senpar"})
            for name, payload in cases:
                times = []
                for run in range(args.runs):
                    elapsed, answer = ask(payload, run)
                    times.append(elapsed)
                ours[name] = statistics.median(times)
                counts[name] = answer["objectCount"]
                answers[name] = ([o["id"] for o in answer["objects"]],
                                 [(t["id"], t["count"]) for t in answer["tagsAvailable"]])
            # The floor of a message: the transport alone (a ping the server answers), a
            # message without requests, and ten cheap requests in one message.
            floor_runs = max(args.runs, 51)
            empty = json.dumps({"transactionNr": 0, "requests": []})
            batch = json.dumps({"transactionNr": 0, "requests": [
                {"ressource": "tag", "action": "RETRIEVE", "payload": {"popular": True}}] * 10})
            floor["ping"] = statistics.median(client.ping() for _ in range(floor_runs))
            floor["empty"] = statistics.median(client.round_trip(empty)[0]
                                               for _ in range(floor_runs))
            times = []
            for _ in range(floor_runs):
                elapsed, answer = client.round_trip(batch)
                assert [r["result"] for r in answer["responses"]] == ["RETRIEVED"] * 10, answer
                times.append(elapsed)
            floor["batch"] = statistics.median(times)
            client.close()
        finally:
            server.stop()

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
            if not payload.get("justCount"):
                assert answers[name] == ([r[0] for r in rows[1]], rows[2]), name
            reference[name] = statistics.median(times)
        db.close()

    print(f"index: {ready['objects']} objects, {ready['pairs']} tag pairs, ready in {ready['ms']} ms "
          f"after the load began, {ready['mib']} MiB by its own count; server resident "
          f"{rss:.0f} MiB once ready")
    print(f"a page of 100 asked during the build (answered by the database): {during_build:.0f} ms")
    print(f"first search for a new file name ('senpar'): {first_name:.1f} ms")
    print(f"{'request':48} {'median ms':>10} {'plain SQL ms':>13} {'count':>9}")
    for name, _ in cases:
        print(f"{name:48} {ours[name]:10.1f} {reference[name]:13.1f} {counts[name]:9}")
    print(f"{'WebSocket ping answered by the server':48} {floor['ping']:10.2f}")
    print(f"{'message without requests':48} {floor['empty']:10.2f}")
    print(f"{'10 tag RETRIEVE requests in one message':48} {floor['batch']:10.2f}")
    print(result("WebSocket round trip of a message without requests", round(floor["empty"], 3),
                 "ms", "a WebSocket ping answered by the server", round(floor["ping"], 3)))
    print(result("10 tag RETRIEVE requests (popular tags) in one message", round(floor["batch"], 3),
                 "ms", "the round trip of a message without requests", round(floor["empty"], 3)))
    # A small request should cost little beyond its statements and the message's round trip.
    for name in ("page of 100, the opened view", "filename matching a few objects"):
        beyond = ours[name] - reference[name] - floor["empty"]
        print(result(f"retrieval at {args.objects:,}: {name}, beyond plain SQL and the round trip",
                     round(beyond, 3), "ms", "goal", 0.3))
    for name, _ in cases:
        print(result(f"retrieval at {args.objects:,}: {name}", round(ours[name], 2), "ms",
                     "the same answer in plain SQL, Python sqlite3, same store",
                     round(reference[name], 2)))
    print(result(f"retrieval index at {args.objects:,}: ready after load", ready["ms"], "ms",
                 "goal", 3000))
    print(result(f"retrieval index at {args.objects:,}: memory", ready["mib"], "MiB", "goal", 64))


if __name__ == "__main__":
    main()
