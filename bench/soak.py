#!/usr/bin/python3
"""Soak: one process under steady load for a while, its memory and descriptors sampled.

Usage: soak.py VANDREL_BINARY [--minutes M] [--interval S]

The binary runs on a scratch home and store under $VANDREL_BENCH_DATA (default
~/.cache/vandrel-bench). For M minutes (default 10) it gets at once:
  - imports: a small batch of files every 2 s in the import folder, half of them in
    sub-folders (their names become tags), some of them PNG pictures (thumbnails);
  - edits: four objects are opened (exported) and one exported copy is rewritten every 3 s,
    in place or by renaming a new file over it; each rewrite must become a version;
  - uploads: one to three small files through POST /upload every 5 s;
  - queries over "/ws", back to back with a short pause: object RETRIEVE with tag filters,
    tag RETRIEVE and setting RETRIEVE; every 100th query on a fresh connection.
Every S seconds (default 2) it reads VmRSS, VmHWM and Threads from /proc/PID/status and counts
/proc/PID/fd.

Flat means: the median resident size of the last minute is within RSS_TOLERANCE of the median of
the first minute after the warm-up, the median thread count of the last minute is within
THREAD_SLACK of the first minute's (libvips and the watcher start threads at their first use),
and once the load has stopped and every client has gone the descriptors are back to what they
were before the load. The process's log and the samples are kept in the data folder as
soak-application.log and soak-samples.csv.
Exits 0 when flat without failures, 1 on a crash or an unclean exit of the binary or on growth
beyond the tolerance, 2 when flat but operations failed."""
import argparse
import collections
import json
import os
import random
import shutil
import signal
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path

import requests
import websocket

from table import result

ROOT = Path(__file__).resolve().parents[1]
WARM_UP = 30  # seconds of load before the first-minute window starts
RSS_TOLERANCE = 0.10  # of the first-minute median ...
RSS_SLACK_MIB = 4.0  # ... but never less than this
FD_SLACK = 2  # descriptors allowed above the idle baseline once the load has gone
THREAD_SLACK = 2
FOLDERS = ["Holiday/Beach", "Holiday/Mountains", "Work/Reports", "Work", "Family/2024",
           "Music/Live", "Recipes"]


def data_dir():
    d = Path(os.environ.get("VANDREL_BENCH_DATA", Path.home() / ".cache/vandrel-bench"))
    d.mkdir(parents=True, exist_ok=True)
    return d


def png(rng, width, height):
    """A noisy RGB picture, so that a thumbnail has real decoding to do."""
    raw = b"".join(b"\0" + rng.randbytes(width * 3) for _ in range(height))
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +
                                struct.pack(">I", zlib.crc32(kind + data)))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def sample(pid):
    fields = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines())
    kib = lambda key: int(fields[key].split()[0])
    return {"rss": kib("VmRSS") / 1024, "hwm": kib("VmHWM") / 1024,
            "threads": int(fields["Threads"]), "fds": len(os.listdir(f"/proc/{pid}/fd"))}


class Client:
    """One WebSocket connection; broadcasts between the answers are skipped."""

    def __init__(self, port):
        self.ws = websocket.create_connection(f"ws://localhost:{port}/ws", timeout=30)
        self.nr = 0

    def call(self, ressource, action, payload):
        self.nr += 1
        self.ws.send(json.dumps({"transactionNr": self.nr, "requests": [
            {"ressource": ressource, "action": action, "payload": payload}]}))
        while True:
            answer = json.loads(self.ws.recv())
            if answer.get("transactionNr") == self.nr and "responses" in answer:
                response = answer["responses"][0]
                return response["result"], response["payload"]

    def close(self):
        self.ws.close()


class Soak:
    def __init__(self, binary, scratch: Path, minutes, interval):
        self.minutes, self.interval = minutes, interval
        self.rng = random.Random(20261216)
        self.home = scratch / "home"
        self.work = self.home / "Vandrel"
        self.store = self.home / "store"
        self.inbox = self.work / "import/main"
        self.staging = scratch / "staging"
        for d in (self.inbox, self.store, self.staging, scratch / "bin"):
            d.mkdir(parents=True)
        # A desktop opener that does nothing: opening only has to export.
        opener = scratch / "bin/xdg-open"
        opener.write_text("#!/bin/sh\nexit 0\n")
        opener.chmod(0o755)
        shutil.copy(ROOT / "templates/store.db", self.store / "store.db")
        with sqlite3.connect(self.store / "store.db") as db:
            # A saved edit becomes a version at once; three versions are kept.
            db.executemany("UPDATE setting SET value=? WHERE name=?", [
                ("0", "openOnStart"), ("0", "updateOnStart"), ("0", "versionWait"),
                ("3", "versions")])
        (self.work / "config.json").write_text(json.dumps({
            "instances": [{"name": "main", "path": str(self.store)}], "webPort": 0}))
        self.proc = subprocess.Popen([binary], cwd=ROOT, env={
            **os.environ, "HOME": str(self.home), "DISPLAY": "",
            "PATH": f"{scratch / 'bin'}:{os.environ['PATH']}"},
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lock = self.work / "application.lock"
        deadline = time.time() + 30
        while not (lock.exists() and lock.read_text()):
            if self.proc.poll() is not None or time.time() > deadline:
                raise SystemExit("vandrel did not start")
            time.sleep(0.05)
        self.port = int(lock.read_text())
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.ops = {k: 0 for k in ("files dropped", "files imported", "edits", "versions made",
                                   "uploads", "files uploaded", "object RETRIEVE", "tag RETRIEVE",
                                   "setting RETRIEVE", "connections")}
        self.latency = {"object RETRIEVE": [], "tag RETRIEVE": [], "setting RETRIEVE": []}
        self.failures = collections.Counter()
        self.samples = []  # (seconds since the load began, sample)
        self.crashed = None
        self.log_errors = collections.Counter()
        self.dropped = 0

    def fail(self, what):
        with self.lock:
            self.failures[what] += 1

    # -- load ---------------------------------------------------------------------------------

    def drop(self, relative: Path, content: bytes):
        """Writes the file beside the import folder and moves it in, as a file manager would."""
        staged = self.staging / relative.name
        staged.write_bytes(content)
        for _ in range(5):  # the importer removes folders it has emptied
            try:
                (self.inbox / relative).parent.mkdir(parents=True, exist_ok=True)
                os.rename(staged, self.inbox / relative)
                self.ops["files dropped"] += 1
                return
            except FileNotFoundError:
                time.sleep(0.05)
        self.fail(f"could not drop {relative}")

    def import_batch(self):
        for _ in range(self.rng.randint(1, 5)):
            self.dropped += 1
            kind = self.rng.random()
            if kind < 0.2:
                name, content = f"soak{self.dropped:06d}.png", png(self.rng, 320, 240)
            else:
                name = f"soak{self.dropped:06d}.{'txt' if kind < 0.7 else 'bin'}"
                content = self.rng.randbytes(self.rng.randint(1, 32) * 1024)
            folder = Path(self.rng.choice(FOLDERS)) if self.rng.random() < 0.5 else Path()
            self.drop(folder / name, content)

    def prepare_edits(self, client):
        """Four objects come in through the import folder and are opened: their exported copies
        are what the edits rewrite."""
        for i in range(4):
            self.drop(Path(f"soakedit{i}.{'png' if i == 3 else 'txt'}"),
                      png(self.rng, 320, 240) if i == 3 else f"first version {i}\n".encode())
        deadline = time.time() + 60
        while True:
            _, found = client.call("object", "RETRIEVE", {"filename": "soakedit", "limit": 10})
            if len(found["objects"]) == 4:
                break
            if time.time() > deadline:
                raise SystemExit("the objects to edit were not imported")
            time.sleep(0.2)
        self.edited = []
        for obj in sorted(found["objects"], key=lambda o: o["name"]):
            answer, _ = client.call("object", "OPEN", {"Objects": [{"id": obj["id"], "name": obj["name"]}]})
            copies = list((self.work / "export/main" / str(obj["id"])).glob("*"))
            if answer != "OPENED" or len(copies) != 1:
                raise SystemExit(f"opening object {obj['id']} failed: {answer}")
            self.edited.append((obj["id"], copies[0]))

    def edit(self, n):
        _, copy = self.edited[n % len(self.edited)]
        content = (png(self.rng, 320, 240) if copy.suffix == ".png"
                   else f"edit {n}\n".encode() + self.rng.randbytes(self.rng.randint(1, 16) * 1024))
        if (n // len(self.edited)) % 2:
            with open(copy, "r+b") as f:
                f.truncate(0)
                f.write(content)
        else:
            tmp = copy.with_name("." + copy.name + ".new")
            tmp.write_bytes(content)
            os.replace(tmp, copy)
        self.ops["edits"] += 1

    def upload(self):
        files = [(f"f{i}", (f"upload{self.ops['uploads']:05d}-{i}.txt",
                            self.rng.randbytes(self.rng.randint(1, 64) * 1024)))
                 for i in range(self.rng.randint(1, 3))]
        try:
            answer = requests.post(f"http://localhost:{self.port}/upload", timeout=30,
                                   data={"uploadPath": "Uploads/"}, files=files).json()
            ok = [f["success"] for f in answer["files"] or []]
        except (requests.RequestException, ValueError, KeyError, TypeError) as e:
            self.fail(f"upload: {e}")
            return
        self.ops["uploads"] += 1
        self.ops["files uploaded"] += sum(ok)
        if len(ok) != len(files) or not all(ok):
            self.fail(f"upload answered {answer}")

    def queries(self):
        client = Client(self.port)
        tags = []
        n = 0
        while not self.stop.is_set():
            n += 1
            page = {"limit": 100, "orderBy": "creationDate", "orderDir": "desc"}
            pick = lambda k: self.rng.sample(tags, min(k, len(tags)))
            if n % 10 == 0 or not tags:
                request = ("tag", "RETRIEVE", {"allTagData": True, "popular": True})
            elif n % 10 == 5:
                request = ("setting", "RETRIEVE", {})
            else:
                request = ("object", "RETRIEVE", [
                    page, {**page, "tagIdsAnd": pick(1)}, {**page, "tagIdsAnd": pick(2)},
                    {**page, "tagIdsOr": pick(2)}, {**page, "tagIdsNot": pick(1)},
                    {"justCount": True, "tagIdsAnd": pick(1)},
                    {**page, "filename": "soak", "orderBy": "filename"},
                    {**page, "untagged": True}][n % 8])
            try:
                fresh = n % 100 == 0
                c = Client(self.port) if fresh else client
                t = time.perf_counter()
                answer, payload = c.call(*request)
                elapsed = (time.perf_counter() - t) * 1000
                if fresh:
                    c.close()
                    self.ops["connections"] += 1
            except (OSError, websocket.WebSocketException, ValueError) as e:
                self.fail(f"{request[0]} {request[1]}: {e!r}")
                if self.stop.wait(1):
                    break
                try:
                    client = Client(self.port)
                except (OSError, websocket.WebSocketException):
                    pass
                continue
            kind = f"{request[0]} {request[1]}"
            self.ops[kind] += 1
            self.latency[kind].append(elapsed)
            if answer != "RETRIEVED":
                self.fail(f"{kind} {request[2]} answered {answer}")
            elif request[0] == "tag" and payload.get("tagData"):
                tags = [t["id"] for t in payload["tagData"]]
            self.stop.wait(0.025)
        client.close()

    def sampler(self, start):
        while not self.stop.is_set():
            if self.proc.poll() is not None:
                self.crashed = f"vandrel ended during the soak with status {self.proc.returncode}"
                self.stop.set()
                break
            try:
                self.samples.append((time.monotonic() - start, sample(self.proc.pid)))
            except (OSError, KeyError):
                pass
            self.stop.wait(self.interval)

    # -- the run ------------------------------------------------------------------------------

    def pending(self):
        return sum(1 for p in self.inbox.rglob("*") if p.is_file())

    def run(self):
        time.sleep(1)
        self.idle_start = sample(self.proc.pid)
        client = Client(self.port)
        self.prepare_edits(client)
        client.close()
        start = time.monotonic()
        threads = [threading.Thread(target=self.sampler, args=(start,)),
                   threading.Thread(target=self.queries)]
        for t in threads:
            t.start()
        end = start + self.minutes * 60
        tick = 0
        try:
            while not self.stop.is_set() and time.monotonic() < end:
                tick += 1
                if tick % 4 == 0:
                    self.import_batch()
                if tick % 6 == 0:
                    self.edit(tick // 6)
                if tick % 10 == 0:
                    self.upload()
                self.stop.wait(max(0.0, start + tick * 0.5 - time.monotonic()))
        finally:
            self.stop.set()
            for t in threads:
                t.join()
        self.last_sample = self.samples[-1][1] if self.samples else None
        if self.crashed:
            return
        # The imports and versions still under way finish; then nothing is left to do.
        deadline = time.time() + 60
        while self.pending() and time.time() < deadline:
            time.sleep(0.5)
        self.ops["files imported"] = self.ops["files dropped"] - self.pending()
        time.sleep(5)
        self.idle_end = sample(self.proc.pid)
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        if rc != 0:
            self.crashed = f"vandrel exited with status {rc} on SIGTERM"
        self.check_store()
        with open(data_dir() / "soak-samples.csv", "w") as f:
            f.write("seconds,rss_mib,hwm_mib,fds,threads\n")
            for t, s in self.samples:
                f.write(f"{t:.1f},{s['rss']:.1f},{s['hwm']:.1f},{s['fds']},{s['threads']}\n")
        log = data_dir() / "soak-application.log"
        shutil.copy(self.work / "application.log", log)
        # "2026/12/15 06:39:56 ERROR context: message": the message counts, not the time.
        for line in log.read_text(errors="replace").splitlines():
            if " ERROR " in line or " FATAL " in line:
                self.log_errors[line.split(" ", 2)[2]] += 1

    def check_store(self):
        with sqlite3.connect(self.store / "store.db") as db:
            objects = db.execute("SELECT COUNT(*) FROM object").fetchone()[0]
            ids = ",".join(str(i) for i, _ in self.edited)
            self.ops["versions made"] = db.execute(
                f"SELECT COUNT(*) FROM objectEvent WHERE event='UPDATED' AND objectId IN ({ids})"
            ).fetchone()[0]
        expected = self.ops["files imported"] + self.ops["files uploaded"]
        if objects != expected:
            self.fail(f"{objects} objects in the store, {expected} expected")
        if self.ops["files imported"] != self.ops["files dropped"]:
            self.fail(f"{self.pending()} dropped files were never imported")
        if self.ops["versions made"] != self.ops["edits"]:
            self.fail(f"{self.ops['edits']} edits made {self.ops['versions made']} versions")

    # -- the report ---------------------------------------------------------------------------

    def report(self):
        print(f"soak of {self.minutes:g} min, a sample every {self.interval:g} s "
              f"({len(self.samples)} samples)")
        for kind, n in self.ops.items():
            extra = ""
            if self.latency.get(kind):
                lat = sorted(self.latency[kind])
                extra = (f"   median {statistics.median(lat):.1f} ms, "
                         f"99th percentile {lat[int(len(lat) * 0.99)]:.1f} ms")
            print(f"  {kind:18} {n:7}{extra}")
        if self.crashed:
            print(f"CRASH: {self.crashed}")
        failed = sum(self.failures.values())
        print(f"failed operations: {failed}")
        for what, n in self.failures.most_common(10):
            print(f"  {n:6} x {what}")
        print(f"error lines in the log: {sum(self.log_errors.values())}")
        for what, n in self.log_errors.most_common(10):
            print(f"  {n:6} x {what}")
        length = self.minutes * 60
        window = lambda a, b: [s for t, s in self.samples if a <= t < b]
        first, last = window(WARM_UP, WARM_UP + 60), window(length - 60, length + 1)
        if not first or not last or self.crashed:
            print("too few samples to judge" if not self.crashed else "")
            return 1
        med = lambda ss, key: statistics.median(s[key] for s in ss)
        top = lambda ss, key: max(s[key] for s in ss)
        print(f"resident size (MiB)   at start {self.idle_start['rss']:.1f}, at end "
              f"{self.idle_end['rss']:.1f} (both idle); last sample under load "
              f"{self.last_sample['rss']:.1f}")
        print(f"  first minute after {WARM_UP} s warm-up: median {med(first, 'rss'):.1f}, "
              f"peak {top(first, 'rss'):.1f}, VmHWM {first[-1]['hwm']:.1f}")
        print(f"  last minute:                     median {med(last, 'rss'):.1f}, "
              f"peak {top(last, 'rss'):.1f}, VmHWM {last[-1]['hwm']:.1f}")
        steady = [(t, s["rss"]) for t, s in self.samples if t >= WARM_UP]
        slope = statistics.linear_regression([t for t, _ in steady], [r for _, r in steady]).slope
        print(f"  trend after the warm-up: {slope * 60:+.2f} MiB/min; median of each minute: " +
              " ".join(f"{med(window(m * 60, m * 60 + 60), 'rss'):.1f}"
                       for m in range(int(length // 60)) if window(m * 60, m * 60 + 60)))
        all_fds = [s["fds"] for _, s in self.samples]
        print(f"open descriptors      at start {self.idle_start['fds']}, max {max(all_fds)}, "
              f"at end {self.idle_end['fds']} (start and end idle)")
        print(f"threads               at start {self.idle_start['threads']}, max "
              f"{max(s['threads'] for _, s in self.samples)}, at end {self.idle_end['threads']} "
              f"(idle); median of the first minute {med(first, 'threads'):g}, of the last "
              f"{med(last, 'threads'):g}")

        allowed = max(med(first, "rss") * RSS_TOLERANCE, RSS_SLACK_MIB)
        growth = med(last, "rss") - med(first, "rss")
        rss_flat = growth <= allowed
        fds_flat = self.idle_end["fds"] <= self.idle_start["fds"] + FD_SLACK
        threads_flat = med(last, "threads") <= med(first, "threads") + THREAD_SLACK
        print(f"resident size: {'flat' if rss_flat else 'GROWING'} (last-minute median "
              f"{growth:+.1f} MiB against the first minute's, allowed +{allowed:.1f} MiB: "
              f"{RSS_TOLERANCE:.0%} or {RSS_SLACK_MIB:g} MiB)")
        print(f"descriptors: {'flat' if fds_flat else 'GROWING'} (idle at end "
              f"{self.idle_end['fds'] - self.idle_start['fds']:+d} against the start, allowed "
              f"+{FD_SLACK}); threads: {'flat' if threads_flat else 'GROWING'}")
        print(result("soak: resident size, last-minute median", round(med(last, "rss"), 1), "MiB",
                     f"first-minute median after {WARM_UP} s warm-up", round(med(first, "rss"), 1)))
        print(result("soak: resident size at end (idle)", round(self.idle_end["rss"], 1), "MiB",
                     "at start (idle)", round(self.idle_start["rss"], 1)))
        print(result("soak: open descriptors at end (idle)", self.idle_end["fds"], "fds",
                     "at start (idle)", self.idle_start["fds"]))
        done = sum(n for k, n in self.ops.items()
                   if k not in ("files imported", "versions made", "files uploaded"))
        print(result("soak: failed operations", failed, "ops", "operations done", done))
        if not (rss_flat and fds_flat and threads_flat):
            return 1
        return 2 if failed else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--interval", type=float, default=2)
    args = ap.parse_args()
    if args.minutes < 2.5:
        raise SystemExit("--minutes: at least 2.5, so that the first and the last minute differ")
    with tempfile.TemporaryDirectory(dir=data_dir(), prefix="soak-") as scratch:
        soak = Soak(os.path.abspath(args.binary), Path(scratch), args.minutes, args.interval)
        try:
            soak.run()
        finally:
            if soak.proc.poll() is None:
                soak.proc.kill()
                soak.proc.wait()
        code = soak.report()
    print("soak: " + ["flat, no failures", "CRASHED OR GROWING", "flat, but operations FAILED"][code])
    sys.exit(code)


if __name__ == "__main__":
    main()
