#!/usr/bin/python3
"""Photos dropped into the import folder as one folder, beside thumbnail processes on every core.

Usage: photo_bench.py VANDREL_BINARY [--runs R]   (medians of R runs, default 3)
  - 60 distinct photos of 4000 x 3000 pixels (12 MP, JPEG quality 90), made once from fixed seeds
    into $VANDREL_BENCH_DATA (default ~/.cache/vandrel-bench)/photos-60;
  - the import: the folder, quiet already, is moved into the import folder of a running server;
    timed from the move until the catalogue holds all 60 objects (each is committed after its
    thumbnail is made); and the server's peak resident memory;
  - the reference: as many `vipsthumbnail --size 128x` processes (quality 75) as there are cores,
    started together, each with its share of the same photos, until the last one ends."""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from import_bench import Vandrel, data_dir
from table import result

PHOTOS, WIDTH, HEIGHT = 60, 4000, 3000
PEAK_BUDGET_MIB = 256
# The server's resident size at idle before decoding moved into worker processes (libvips
# loaded at start), measured at that commit on the benchmark machine.
IDLE_BEFORE_WORKERS_MIB = 48.7
WORKER_LIMIT_MIB = 1024  # a decoder worker's address-space limit


def photos():
    """Smooth colour fields with a fine grain, like photos: noise upscaled, plus noise."""
    folder = data_dir() / "photos-60"
    if folder.exists():
        return sorted(folder.iterdir())
    tmp = folder.with_suffix(".tmp")
    shutil.rmtree(tmp, ignore_errors=True)
    tmp.mkdir()
    vips = lambda *args: subprocess.run(["vips", *map(str, args)], check=True)
    for n in range(PHOTOS):
        work = tmp / "work"
        work.mkdir(exist_ok=True)
        bands = []
        for band in range(3):
            small = work / f"small{band}.v"
            vips("gaussnoise", small, WIDTH // 8, HEIGHT // 8, "--sigma", 60,
                 "--seed", 1000 * n + band)
            bands.append(str(small))
        vips("bandjoin", " ".join(bands), work / "colour.v")
        vips("resize", work / "colour.v", work / "smooth.v", 8, "--kernel", "cubic")
        vips("gaussnoise", work / "grain.v", WIDTH, HEIGHT, "--sigma", 12, "--mean", 0,
             "--seed", 1000 * n + 7)
        vips("add", work / "smooth.v", work / "grain.v", work / "photo.v")
        vips("cast", work / "photo.v", work / "bytes.v", "uchar")
        vips("jpegsave", work / "bytes.v", tmp / f"IMG_{n:04d}.jpg", "--Q", 90)
        shutil.rmtree(work)
    tmp.rename(folder)
    return sorted(folder.iterdir())


def reference(files, out: Path):
    """The same thumbnails made by as many vipsthumbnail processes as there are cores."""
    cores = os.cpu_count() or 1
    out.mkdir(parents=True)
    start = time.perf_counter()
    procs = [subprocess.Popen(["vipsthumbnail", "--size", "128x", "-o", f"{out}/%s.jpg[Q=75]",
                               *map(str, files[i::cores])]) for i in range(cores)]
    for p in procs:
        if p.wait() != 0:
            raise SystemExit("vipsthumbnail failed (Debian package libvips-tools)")
    return time.perf_counter() - start


def status_kib(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def worker_peak_kib(server_pid):
    """The largest peak resident size among the server's decoder workers."""
    peak = 0
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            ppid = int(stat.read_text().rsplit(")", 1)[1].split()[1])
            if ppid == server_pid and (stat.parent / "comm").read_text().strip() == "vandrel-decoder":
                peak = max(peak, status_kib(stat.parent.name, "VmHWM"))
        except (OSError, ValueError):
            continue
    return peak


def import_run(binary, scratch: Path, files):
    """Seconds from dropping the photos as one folder until all are objects; the server's peak
    MiB, its resident MiB at idle before the drop, and the largest worker's peak MiB."""
    folder = scratch / "Holiday"
    folder.mkdir(parents=True)
    for f in files:
        shutil.copy2(f, folder / f.name)
    time.sleep(2.5)  # the copies are quiet when they are dropped, as photos from a camera are
    v = Vandrel(binary, scratch / "server")
    try:
        time.sleep(2)  # the store's load and its index settle
        idle = status_kib(v.proc.pid, "VmRSS") / 1024
        start = time.perf_counter()
        folder.rename(v.work / "import/main" / folder.name)
        while v.count() < len(files):
            time.sleep(0.01)
        seconds = time.perf_counter() - start
        thumbs = len(list((v.home / "store/thumbnails").glob("*.jpg")))
        if thumbs != len(files):
            raise SystemExit(f"{thumbs} thumbnails for {len(files)} photos")
        return seconds, v.peak_kib() / 1024, idle, worker_peak_kib(v.proc.pid) / 1024
    finally:
        v.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    files = photos()
    m = {"import": [], "reference": [], "peak": [], "idle": [], "worker": []}
    with tempfile.TemporaryDirectory(dir=data_dir()) as scratch:
        for run in range(args.runs):
            d = Path(scratch) / f"run{run}"
            m["reference"].append(reference(files, d / "thumbs"))
            seconds, peak, idle, worker = import_run(args.binary, d, files)
            m["import"].append(seconds)
            m["peak"].append(peak)
            m["idle"].append(idle)
            m["worker"].append(worker)
            shutil.rmtree(d)
    med = {k: statistics.median(v) for k, v in m.items()}
    cores = os.cpu_count() or 1
    print(f"{args.runs} runs, {cores} cores; import {m['import']} s, reference {m['reference']} s")
    print(result(f"import {PHOTOS} photos of 12 MP dropped as one folder", round(med["import"], 2),
                 "s", f"{cores} vipsthumbnail processes at once, same photos",
                 round(med["reference"], 2)))
    print(result(f"import {PHOTOS} photos of 12 MP: server peak memory", round(max(m["peak"]), 1),
                 "MiB", "budget", PEAK_BUDGET_MIB))
    print(result("server resident memory at idle, store loaded", round(med["idle"], 1), "MiB",
                 "the same before decoding moved into workers", IDLE_BEFORE_WORKERS_MIB))
    print(result(f"import {PHOTOS} photos of 12 MP: largest decoder worker's peak memory",
                 round(max(m["worker"]), 1), "MiB", "the worker's address-space limit",
                 WORKER_LIMIT_MIB))


if __name__ == "__main__":
    main()
