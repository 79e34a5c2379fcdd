#!/usr/bin/python3
"""Imports and uploads, each beside its physical reference on the same files.

Usage: import_bench.py VANDREL_BINARY [--runs R]   (medians of R runs, default 3)
  - 10,000 files of 4 KiB in 100 sub-folders: files per second, against a plain loop that
    hashes each file, renames it into a store folder and inserts its object and event rows with
    one SQLite transaction per file (WAL, synchronous FULL);
  - one 1 GiB file: MB/s of the import (from the start of the process), against a raw read of
    the same file and against its SHA-256 by openssl (the library the import hashes with);
  - one 1 GiB upload with curl: MB/s, against a raw write of the same bytes with dd; and the
    server's peak resident memory, against a budget of 64 MiB.
Data is generated deterministically into $VANDREL_BENCH_DATA (default ~/.cache/vandrel-bench)."""
import argparse
import hashlib
import os
import random
import re
import shutil
import sqlite3
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from table import result
from vandrel_bench import ROOT, Server, data_dir
SMALL_FILES, SMALL_DIRS, SMALL_SIZE = 10000, 100, 4096
BIG = 1 << 30
UPLOAD_PEAK_BUDGET_MIB = 64


def small_files():
    src = data_dir() / "small-files"
    if not src.exists():
        rng = random.Random(7)
        tmp = src.with_suffix(".tmp")
        shutil.rmtree(tmp, ignore_errors=True)
        for i in range(SMALL_FILES):
            folder = tmp / f"folder{i % SMALL_DIRS:03d}"
            folder.mkdir(parents=True, exist_ok=True)
            (folder / f"file{i:05d}.txt").write_bytes(rng.randbytes(SMALL_SIZE))
        tmp.rename(src)
    return src


def big_file():
    path = data_dir() / "big-1gib.bin"
    if not path.exists():
        rng = random.Random(11)
        with open(path.with_suffix(".tmp"), "wb") as f:
            for _ in range(BIG // (1 << 20)):
                f.write(rng.randbytes(1 << 20))
        path.with_suffix(".tmp").rename(path)
    return path


def reference_loop(src: Path, scratch: Path):
    """What an import does at the least: hash, move, two rows, one durable transaction a file."""
    work = scratch / "reference"
    shutil.copytree(src, work / "in")
    (work / "files").mkdir()
    db = sqlite3.connect(work / "store.db", isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    for sql in ("schema.sql", "indexes.sql"):
        db.executescript((ROOT / "templates" / sql).read_text())
    files = sorted(p for p in (work / "in").rglob("*") if p.is_file())
    start = time.perf_counter()
    for n, path in enumerate(files, start=1):
        digest = hashlib.sha256(path.read_bytes()).hexdigest()
        st = path.stat()
        db.execute("BEGIN")
        cur = db.execute("INSERT INTO object (type,name,extension,size,hash,url,creationDate,"
                         "changeDate,created,trashed) VALUES ('file',?,?,?,?,'',?,?,1,0)",
                         (path.stem, path.suffix[1:], st.st_size // 1024, digest,
                          int(st.st_mtime), int(st.st_mtime)))
        db.execute("INSERT INTO objectEvent VALUES (?,1,'CREATED',?)", (cur.lastrowid, int(time.time())))
        os.rename(path, work / "files" / f"{cur.lastrowid}_1")
        db.execute("COMMIT")
    return len(files) / (time.perf_counter() - start)


class Vandrel(Server):
    """A server on a scratch home whose import folder already holds `incoming`."""

    def __init__(self, binary, scratch: Path, incoming=None, log_import=False, preexec=None):
        home = scratch / "home"
        (home / "Vandrel/import/main").mkdir(parents=True)
        if incoming is not None:
            for entry in incoming.iterdir():
                target = home / "Vandrel/import/main" / entry.name
                (shutil.copytree if entry.is_dir() else shutil.copy2)(entry, target)
            time.sleep(2.5)  # files are imported once they have been quiet for two seconds
        config = {"instances": [{"name": "main", "path": str(home / "store")}], "webPort": 0}
        if log_import:
            config["logLevel"] = {"import": 3}
        super().__init__(binary, home, config, preexec)

    def count(self):
        try:
            with sqlite3.connect(f"file:{self.home / 'store/store.db'}?mode=ro", uri=True) as db:
                return db.execute("SELECT COUNT(*) FROM object").fetchone()[0]
        except sqlite3.Error:
            return 0

    def wait_for(self, n):
        while self.count() < n:
            time.sleep(0.02)
        return time.perf_counter() - self.started

    def longest_lock_ms(self):
        """The longest time an import group held the write lock, from the log (log_import)."""
        return max(int(ms) for ms in re.findall(r"write lock held (\d+) ms", self.log.read_text()))

    def peak_kib(self):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
        return 0


def request_times(server, more):
    """Seconds of back-to-back tag CREATE requests on one connection while more(done) holds."""
    client = server.connect(timeout=10)
    times = []
    try:
        while more(len(times)):
            elapsed, response = client.call("tag", "CREATE", {"name": f"t{time.time_ns()}"},
                                            len(times) + 1)
            if response["result"] != "CREATED":
                raise SystemExit(f"tag CREATE failed: {response}")
            times.append(elapsed / 1000)
    finally:
        client.close()
    return times


def contention(binary, src: Path, scratch: Path):
    """While the small files are imported, a browser creates tags back to back: the slowest
    request, beside the slowest of as many on the idle store; and the longest lock hold."""
    v = Vandrel(binary, scratch / "busy", log_import=True)
    staged = scratch / "staged"
    shutil.copytree(src, staged)
    time.sleep(2.5)  # quiet when dropped
    staged.rename(v.work / "import/main" / "staged")
    deadline = time.time() + 300
    busy = request_times(v, lambda n: v.count() < SMALL_FILES and time.time() < deadline)
    idle = request_times(v, lambda n: n < len(busy))
    held = v.longest_lock_ms()
    v.stop()
    return max(busy) * 1000, max(idle) * 1000, held, len(busy)


def throughput(cmd, mib):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return mib / (time.perf_counter() - start)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    src, big = small_files(), big_file()
    mib = BIG / (1 << 20)
    m = {k: [] for k in ("small", "loop", "big", "read", "hash", "upload", "write", "peak")}
    with tempfile.TemporaryDirectory(dir=data_dir()) as scratch:
        for run in range(args.runs):
            d = Path(scratch) / f"run{run}"
            d.mkdir()
            m["loop"].append(reference_loop(src, d))
            v = Vandrel(args.binary, d / "small", src)
            m["small"].append(SMALL_FILES / v.wait_for(SMALL_FILES))
            v.stop()

            m["read"].append(throughput(["dd", f"if={big}", "of=/dev/null", "bs=1M"], mib))
            m["hash"].append(throughput(["openssl", "dgst", "-sha256", str(big)], mib))
            single = d / "single"
            single.mkdir()
            shutil.copy2(big, single / "big.bin")
            v = Vandrel(args.binary, d / "one", single)
            m["big"].append(mib / v.wait_for(1))
            v.stop()

            m["write"].append(throughput(["dd", f"if={big}", f"of={d / 'raw.bin'}", "bs=1M"], mib))
            v = Vandrel(args.binary, d / "upload")
            m["upload"].append(throughput(["curl", "-sf", "-o", "/dev/null", "-F", f"f=@{big}",
                                           f"http://localhost:{v.port}/upload"], mib))
            m["peak"].append(v.peak_kib() / 1024)
            v.stop()
            shutil.rmtree(d)
        busy_ms, idle_ms, held_ms, requests = contention(args.binary, src,
                                                         Path(scratch) / "contention")
    med = {k: statistics.median(v) for k, v in m.items()}
    rows = [
        (f"import {SMALL_FILES:,} files of 4 KiB", med["small"], "files/s",
         "reference loop: hash, rename, one durable transaction a file", med["loop"]),
        ("import one 1 GiB file", med["big"], "MB/s", "raw read of the file (dd to /dev/null)",
         med["read"]),
        ("import one 1 GiB file", med["big"], "MB/s", "SHA-256 of the file (openssl dgst)",
         med["hash"]),
        ("upload one 1 GiB file (curl -F)", med["upload"], "MB/s",
         "raw write of the same bytes (dd to the same disk)", med["write"]),
    ]
    print(f"{args.runs} runs")
    for name, value, unit, ref, ref_value in rows:
        print(result(name, round(value, 1), unit, ref, round(ref_value, 1), better="higher"))
    print(result("upload one 1 GiB file: server peak memory", round(max(m["peak"]), 1), "MiB",
                 "budget", UPLOAD_PEAK_BUDGET_MIB))
    print(result(f"tag CREATE during the import of {SMALL_FILES:,} files: slowest of {requests}",
                 round(busy_ms, 1), "ms", "the same requests on the idle store: slowest",
                 round(idle_ms, 1)))
    print(result(f"import {SMALL_FILES:,} files: longest hold of the write lock", held_ms, "ms",
                 "busy time-out of a waiting request", 500))


if __name__ == "__main__":
    main()
