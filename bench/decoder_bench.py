#!/usr/bin/python3
"""Imports whose pictures are decoded by worker processes.

Usage: decoder_bench.py VANDREL_BINARY DECODER_BENCH
  - 10,000 distinct PNGs of 64 x 64 pixels (made once by `decoder_bench --make-data` into
    $VANDREL_BENCH_DATA, default ~/.cache/vandrel-bench) dropped as one folder: files per second
    until all are objects with thumbnails, against the same files named .bin, which are stored
    alike and not decoded;
  - picture bombs dropped into the import folder of a server whose address space is limited to
    4 GiB, then one photo of 12 MP: seconds from the photo's drop until it is an object, against
    the same photo on a server that saw no bomb. The server must live through the bombs."""
import argparse
import os
import resource
import shutil
import struct
import subprocess
import tempfile
import time
import zlib
from pathlib import Path

from import_bench import Vandrel, data_dir
from photo_bench import photos
from table import result

SMALL = 10_000
SERVER_LIMIT = 4 << 30


def small_pngs(decoder_bench):
    folder = data_dir() / "png-64-10000"
    if not folder.exists():
        subprocess.run([decoder_bench, "--make-data"], check=True)
    return sorted(folder.iterdir())


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def bombs():
    """Small files that claim, or really hold, more pixels than any machine should decode."""
    def gif(w, h):
        return (b"GIF89a" + struct.pack("<HH", w, h) + b"\x80\x00\x00" + b"\x00" * 3 + b"\xff" * 3
                + b"\x2c" + struct.pack("<HHHH", 0, 0, w, h) + b"\x00\x02\x02\x4c\x01\x00\x3b")

    def png(w, h, rows):
        header = struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)  # 8-bit grey
        return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
                + png_chunk(b"IDAT", rows) + png_chunk(b"IEND", b""))

    # 20,000 x 20,000 zeros compress to a few hundred KiB and decode to 400 MB.
    side = 20_000
    compressor = zlib.compressobj(9)
    row = b"\x00" * (side + 1)
    zeros = b"".join(compressor.compress(row) for _ in range(side)) + compressor.flush()
    laughs = "".join(f'<!ENTITY l{i} "{"&l%d;" % (i - 1) * 10}">' for i in range(1, 10))
    svg = (f'<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY l0 "lol">{laughs}]>'
           '<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100">'
           '<text>&l9;</text></svg>')
    return {
        "claims-65535.gif": gif(65535, 65535),
        "claims-65535.png": png(65535, 65535, zlib.compress(b"\x00" * 65536)),
        "zeros-20000.png": png(side, side, zeros),
        "laughs.svg": svg.encode(),
    }


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (SERVER_LIMIT, SERVER_LIMIT))


def drop(v, folder: Path):
    """Moves a quiet folder into the import folder; the time of the move."""
    start = time.perf_counter()
    folder.rename(v.work / "import/main" / folder.name)
    return start


def quiet_folder(scratch: Path, name, files):
    folder = scratch / name
    folder.mkdir(parents=True)
    for name, content in files:
        (folder / name).write_bytes(content)
    time.sleep(2.5)  # imported once quiet for two seconds, as a copy from a camera would be
    return folder


def small_import(binary, scratch: Path, files, suffix):
    folder = quiet_folder(scratch, "Small", ((f.stem + suffix, f.read_bytes()) for f in files))
    v = Vandrel(binary, scratch / "server")
    try:
        start = drop(v, folder)
        v.wait_for(len(files))
        return len(files) / (time.perf_counter() - start)
    finally:
        v.stop()


def photo_after(binary, scratch: Path, photo, bomb_files):
    """Seconds until the photo is an object, dropped once the bombs (if any) are imported."""
    v = Vandrel(binary, scratch / "server", preexec=limited)
    try:
        if bomb_files:
            drop(v, quiet_folder(scratch, "Bombs", bomb_files.items()))
            v.wait_for(len(bomb_files))
        folder = quiet_folder(scratch, "Photo", [(photo.name, photo.read_bytes())])
        start = drop(v, folder)
        v.wait_for(len(bomb_files) + 1)
        seconds = time.perf_counter() - start
        if v.proc.poll() is not None:
            raise SystemExit("the server died")
        return seconds
    finally:
        v.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("decoder_bench")
    args = ap.parse_args()
    files = small_pngs(args.decoder_bench)
    photo = photos()[0]
    with tempfile.TemporaryDirectory(dir=data_dir()) as scratch:
        s = Path(scratch)
        pngs = small_import(args.binary, s / "png", files, ".png")
        plain = small_import(args.binary, s / "bin", files, ".bin")
        alone = photo_after(args.binary, s / "alone", photo, {})
        after = photo_after(args.binary, s / "bombs", photo, bombs())
    print(result(f"import {SMALL:,} PNGs of 64 x 64, thumbnails by workers", round(pngs, 1),
                 "files/s", "the same files named .bin (not decoded)", round(plain, 1), "higher"))
    print(result("a 12 MP photo imported after picture bombs, server limited to 4 GiB",
                 round(after, 2), "s", "the same photo with no bomb before it", round(alone, 2)))


if __name__ == "__main__":
    main()
