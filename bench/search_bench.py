#!/usr/bin/python3
"""Content search at 100,000 documents holding about 1 GB of text, measured over the WebSocket.

Usage: search_bench.py VANDREL_BINARY [--docs N] [--bytes B] [--runs R]
VANDREL_BENCH_SEARCH_DOCS and VANDREL_BENCH_SEARCH_BYTES set the defaults of --docs (100,000) and
--bytes (10,000 per document): a machine short of time builds a smaller store. The words follow a
Zipf distribution over a made-up vocabulary; the store is generated deterministically once into
$VANDREL_BENCH_DATA and reused: its text goes into the tables the server keeps, as its extraction
writes them (compressed into textData, whose triggers fill an index of an older layout that Python
can write), and the server's first load indexes it again with its own tokenizer, timed once.
Each query asks for a page
of 100 ordered by relevance, with snippets. The phrase is the first two neighbouring words of
document 17 that both are of Zipf rank 100 to 5,000: middling words, not ones found in nearly
every document.
The reference is the same search in plain SQL (FTS5 through Python's sqlite3, same store and
texts, their index by SQLite's own unicode61 tokenizer, its page and snippets) after the server
has ended. The growth of the store for our index and the compressed text is reported beside the
extracted text."""
import argparse
import bisect
import itertools
import json
import os
import random
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
import zlib
from pathlib import Path

from retrieval_bench import index_ready
from table import result
from vandrel_bench import ROOT, Server, data_dir

# The index of the reference, and of the store as Python writes it before the server's first load.
PLAIN_INDEX = ("fts5(name, text, content='textContent', content_rowid='id', "
               "tokenize='unicode61 remove_diacritics 2', prefix='3', detail=full)")

VOCABULARY = 100000
TAGS = 10
LAYOUT = 3  # the text tables' layout: a store generated for another one is not reused
PHRASE_RANKS = (100, 5000)  # the words of the searched phrase are of these frequency ranks


def connect(path):
    """A connection with the SQL functions the server registers on each of its own."""
    db = sqlite3.connect(path)
    db.create_function("textDeflate", 1, lambda t: None if t is None else
                       zlib.compress(t.encode()) if t else b"", deterministic=True)
    db.create_function("textInflate", 1, lambda b: None if b is None else
                       zlib.decompress(b).decode(), deterministic=True)
    return db


def vocabulary():
    rng = random.Random(7)
    syllables = ["ka", "ro", "mi", "tu", "sen", "par", "lo", "vin", "dor", "ex", "qua", "bel",
                 "ne", "sto", "fu", "gra", "li", "mon", "te", "za"]
    words, seen = [], set()
    while len(words) < VOCABULARY:
        w = "".join(rng.choice(syllables) for _ in range(rng.randint(1, 4)))
        if w not in seen:
            seen.add(w)
            words.append(w)
    return words


def index_bytes(db, index):
    """The bytes the text and one index of it take in the store."""
    return db.execute("SELECT SUM(pgsize) FROM dbstat WHERE name = 'textData' OR name LIKE ?",
                      (index + "%",)).fetchone()[0]


def generate(binary, path: Path, docs: int, doc_bytes: int):
    """Writes the store, then lets the server index it again; records the bytes of text, the
    bytes of text and index, and how long that took."""
    words = vocabulary()
    cum = list(itertools.accumulate(1.0 / r for r in range(1, VOCABULARY + 1)))
    rng = random.Random(20261216)
    tmp = path.with_suffix(".tmp")
    tmp.unlink(missing_ok=True)
    db = connect(tmp)
    db.execute("PRAGMA journal_mode=OFF")
    db.execute("PRAGMA synchronous=OFF")
    # The template store as the build makes it, but with an index Python can write.
    for script in ("schema", "indexes", "settings"):
        sql = (ROOT / f"templates/{script}.sql").read_text()
        db.executescript(sql.replace("tokenize='words'", "tokenize='unicode61 remove_diacritics 2'"))
    db.executemany("INSERT INTO tag (name) VALUES (?)", [(f"tag{t}",) for t in range(1, TAGS + 1)])
    objects, tags = [], []
    for i in range(1, docs + 1):
        date = 1500000000 + i * 60
        objects.append((f"doc {i} {words[rng.randrange(2000)]}", date, date, f"h{i}"))
        tags.extend((i, t) for t in range(1, TAGS + 1) if rng.random() < 0.3)
    db.executemany("INSERT INTO object (type,name,extension,size,hash,url,creationDate,changeDate,"
                   "created,trashed) VALUES ('file',?,'txt',10,?4,'',?2,?3,0,0)", objects)
    db.executemany("INSERT INTO objectTag VALUES (?,?)", tags)
    db.executemany("INSERT INTO objectEvent VALUES (?,1,'CREATED',?)",
                   [(i, 1500000000) for i in range(1, docs + 1)])
    db.execute("DELETE FROM textQueue")
    db.commit()
    text_bytes = 0
    per_doc = max(1, doc_bytes // 7)
    top = cum[-1]
    batch = []
    for i in range(1, docs + 1):
        picks = [words[bisect.bisect_left(cum, rng.random() * top)] for _ in range(per_doc)]
        text = " ".join(picks)
        text_bytes += len(text)
        batch.append((i, objects[i - 1][0], text, f"h{i}"))
        if len(batch) == 2000 or i == docs:
            db.executemany("INSERT INTO textData (id, name, data) VALUES (?,?,textDeflate(?))",
                           [b[:3] for b in batch])
            db.executemany("INSERT INTO textSource (id, hash, state) VALUES (?,?,0)",
                           [(b[0], b[3]) for b in batch])
            db.commit()
            batch.clear()
    db.execute(f"CREATE VIRTUAL TABLE plainIndex USING {PLAIN_INDEX}")
    db.execute("INSERT INTO plainIndex (plainIndex) VALUES ('rebuild')")
    db.execute("UPDATE setting SET value='0' WHERE name IN ('openOnStart', 'updateOnStart')")
    db.commit()
    db.close()
    with tempfile.TemporaryDirectory(dir=path.parent) as work:
        instance = Path(work) / "store"
        instance.mkdir()
        store = instance / "store.db"
        config = {"instances": [{"name": "main", "path": str(instance)}], "webPort": 0,
                  "logLevel": {"application": 3}}
        tmp.rename(store)
        try:
            with Server(binary, Path(work) / "home", config) as server:
                index_ready(server.log, server.proc, timeout=7200)
                reindexed = time.perf_counter() - server.started
        finally:
            store.rename(tmp)
    db = connect(tmp)
    sizes = {"text": text_bytes, "ours": index_bytes(db, "textIndex"),
             "plain": index_bytes(db, "plainIndex"), "reindex_s": reindexed}
    db.close()
    tmp.rename(path)
    path.with_suffix(".json").write_text(json.dumps(sizes))


def plain_sql(db, payload):
    """The same page in plain FTS5: ids and snippets by relevance, texts holding a prefix as a
    whole word first, the count; the tag filter as a join."""
    match = " ".join(f'"{t}"' if not t.startswith('"') else t for t in payload["terms"])
    whole = match.replace(' "*"', "")
    match = match.replace('"*"', "*")
    join, args = "", [match]
    if payload.get("tagIdsAnd"):
        join = "JOIN objectTag AS t ON t.objectId = f.rowid AND t.tagId = ?"
        args = [payload["tagIdsAnd"][0], match]
    count = db.execute(f"SELECT COUNT(*) FROM plainIndex AS f {join} WHERE plainIndex MATCH ?",
                       args).fetchone()[0]
    if payload.get("justCount"):
        return count, []
    first = ""
    if whole != match:
        first = "f.rowid NOT IN ( SELECT rowid FROM plainIndex WHERE plainIndex MATCH ? ), "
        args = [*args, whole]
    rows = db.execute(
        "SELECT f.rowid, snippet(plainIndex, -1, char(57344), char(57345), '…', 24) FROM "
        f"plainIndex AS f {join} WHERE plainIndex MATCH ? ORDER BY {first}"
        "bm25(plainIndex, 10.0, 1.0), f.rowid LIMIT 100", args).fetchall()
    return count, [r[0] for r in rows]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--docs", type=int, default=int(os.environ.get("VANDREL_BENCH_SEARCH_DOCS", 100000)))
    ap.add_argument("--bytes", type=int, default=int(os.environ.get("VANDREL_BENCH_SEARCH_BYTES", 10000)))
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    data = data_dir()
    store = data / f"search-{args.docs}-{args.bytes}-v{LAYOUT}.db"
    if not store.exists():
        t = time.time()
        generate(args.binary, store, args.docs, args.bytes)
        print(f"generated {store} in {time.time() - t:.0f} s", file=sys.stderr)
    sizes = json.loads(store.with_suffix(".json").read_text())
    words = vocabulary()
    common, rare, mid, other = words[700], words[30000], words[300], words[900]
    # A phrase that occurs: the first two neighbours of a stored text that are both of middling
    # frequency, as a person would search a phrase (the most common words would match nearly
    # every document).
    rank = {w: r for r, w in enumerate(words, 1)}
    with connect(store) as db:
        text = db.execute("SELECT text FROM textContent WHERE id = 17").fetchone()[0].split()
    phrase = next(f'"{a} {b}"' for a, b in zip(text, text[1:])
                  if all(PHRASE_RANKS[0] <= rank[w] <= PHRASE_RANKS[1] for w in (a, b)))
    prefix = common[:3] + "*"
    page = {"limit": 100, "orderBy": "relevance"}
    cases = [
        (f"a rare word ({rare})", {"terms": [rare]}),
        (f"a common word ({common})", {"terms": [common]}),
        (f"a phrase ({phrase})", {"terms": [phrase]}),
        (f"a prefix ({prefix})", {"terms": [prefix[:-1], "*"]}),
        ("two words with a tag filter", {"terms": [mid, other], "tagIdsAnd": [1]}),
        ("a count of a common word", {"terms": [common], "justCount": True}),
    ]

    def content(terms):
        return " ".join(terms).replace(" *", "*")

    with tempfile.TemporaryDirectory(dir=data) as home:
        home = Path(home)
        copy = home / "store/store.db"
        copy.parent.mkdir(parents=True)
        shutil.copy(store, copy)
        config = {"instances": [{"name": "main", "path": str(copy.parent)}], "webPort": 0,
                  "logLevel": {"application": 3}}
        ours, counts, answers = {}, {}, {}
        with Server(args.binary, home, config) as server:
            index_ready(server.log, server.proc, timeout=600)
            client = server.connect(timeout=120, skip_utf8_validation=True)
            for name, case in cases:
                payload = {**page, "content": content(case["terms"])}
                payload.update({k: v for k, v in case.items() if k != "terms"})
                times = []
                for run in range(args.runs):
                    elapsed, response = client.call("object", "RETRIEVE", payload, run)
                    assert response["result"] == "RETRIEVED", response
                    answer = response["payload"]
                    times.append(elapsed)
                ours[name] = statistics.median(times)
                counts[name] = answer["objectCount"]
                answers[name] = [o["id"] for o in answer["objects"]]
                assert case.get("justCount") or all(o["snippet"]["matches"] for o in answer["objects"])
            client.close()

        db = connect(copy)
        reference = {}
        for name, case in cases:
            times = []
            for _ in range(args.runs):
                t = time.perf_counter()
                count, page_ids = plain_sql(db, case)
                times.append((time.perf_counter() - t) * 1000)
            assert count == counts[name], (name, count, counts[name])
            assert case.get("justCount") or page_ids == answers[name], name
            reference[name] = statistics.median(times)
        db.close()

    growth = sizes["ours"] / sizes["text"]
    print(f"{args.docs:,} documents, {sizes['text'] / 1e6:.0f} MB of text; its index and the text "
          f"take {sizes['ours'] / 1e6:.0f} MB ({growth:.2f}x the text), with unicode61 "
          f"{sizes['plain'] / 1e6:.0f} MB; indexed again at the first load in "
          f"{sizes['reindex_s']:.0f} s")
    print(f"{'query':48} {'median ms':>10} {'plain SQL ms':>13} {'count':>9}")
    for name, _ in cases:
        print(f"{name:48} {ours[name]:10.1f} {reference[name]:13.1f} {counts[name]:9}")
    for name, _ in cases:
        print(result(f"content search at {args.docs:,} documents: {name}", round(ours[name], 2),
                     "ms", "the same search in plain FTS5, Python sqlite3, same store",
                     round(reference[name], 2)))
    print(result(f"content search at {args.docs:,} documents: store growth per byte of text",
                 round(growth, 2), "x", "goal", 1.5))


if __name__ == "__main__":
    main()
