"""Decoding in worker processes: the server maps no decoding library, and a worker killed from
outside in the middle of a job costs that one file while the next files get thumbnails."""
import ctypes
import fcntl
import hashlib
import os
import signal
import struct
import termios
from pathlib import Path

from conftest import BINARY
from test_crash import png
from test_import import sql, wait_for

DECODING_LIBRARIES = ("libvips", "libavcodec", "libavformat", "libheif", "libpoppler", "librsvg",
                      "libtesseract", "liblept", "libarchive", "libxml2")
SYS_PIDFD_OPEN, SYS_PIDFD_GETFD = 434, 438
libc = ctypes.CDLL(None, use_errno=True)


def workers(server):
    """The ids of the server's decoder workers."""
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
            comm = (stat.parent / "comm").read_text().strip()
        except OSError:
            continue
        if int(fields[1]) == server.proc.pid and comm == "vandrel-decoder":
            found.append(int(stat.parent.name))
    return found


def queued(pid):
    """Bytes waiting unread on a worker's socket (its descriptor 3): a job it was sent."""
    pidfd = libc.syscall(SYS_PIDFD_OPEN, pid, 0)
    assert pidfd >= 0, os.strerror(ctypes.get_errno())
    try:
        fd = libc.syscall(SYS_PIDFD_GETFD, pidfd, 3, 0)
        assert fd >= 0, os.strerror(ctypes.get_errno())
        try:
            return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
        finally:
            os.close(fd)
    finally:
        os.close(pidfd)


def maps(pid):
    return Path(f"/proc/{pid}/maps").read_text()


def thumbnails(server):
    folder = server.sandbox.home / "stores/main/thumbnails"
    return sorted(p.name for p in folder.iterdir() if not p.name.startswith("."))


def imported(server, count):
    wait_for(lambda: sql(server, "SELECT count(*) FROM object")[0][0] == count,
             what=f"{count} objects")
    return dict(sql(server, "SELECT name, id FROM object"))


def test_decoding_happens_in_workers_and_a_killed_one_costs_one_file(server_factory):
    server = server_factory()
    inbox = server.sandbox.work / "import/main"
    (inbox / "first.png").write_bytes(png(1))
    ids = imported(server, 1)
    wait_for(lambda: thumbnails(server) == [f"{ids['first']}.png"], what="the first thumbnail")
    pool = workers(server)
    assert pool, "no decoder worker runs"
    # The server holds none of the decoding libraries; the workers do.
    assert not [lib for lib in DECODING_LIBRARIES if lib in maps(server.proc.pid)]
    assert "libvips" in maps(pool[0])

    # Stopped, each worker keeps the next job unread on its socket until it is killed.
    for pid in pool:
        os.kill(pid, signal.SIGSTOP)
    (inbox / "victim.png").write_bytes(png(2))
    victim = wait_for(lambda: next((p for p in pool if queued(p) > 0), None),
                      what="a job sent to a worker")
    os.kill(victim, signal.SIGKILL)
    for pid in pool:
        if pid != victim:
            os.kill(pid, signal.SIGCONT)
    ids = imported(server, 2)
    wait_for(lambda: "worker killed by signal 9" in server.log(), what="the warning")
    warnings = [line for line in server.log().splitlines() if "worker killed" in line]
    assert len(warnings) == 1
    assert warnings[0].endswith(
        f" WARNING application: preview of object {ids['victim']} failed: "
        "worker killed by signal 9 (Killed)")

    (inbox / "after1.png").write_bytes(png(3))
    (inbox / "after2.png").write_bytes(png(4))
    ids = imported(server, 4)
    wait_for(lambda: len(thumbnails(server)) == 3, what="the next thumbnails")
    assert thumbnails(server) == sorted(f"{ids[n]}.png" for n in ("first", "after1", "after2"))
    assert victim not in workers(server)

    # The content whose worker died is remembered: the next start decodes it no more, while the
    # thumbnail it lacks of a picture that did not fail is made again.
    (victim_hash,) = sql(server, "SELECT hash FROM object WHERE id = ?", ids["victim"])[0]
    assert sql(server, "SELECT hash FROM previewFailed") == [(victim_hash,)]
    server.stop()
    thumbs = server.sandbox.home / "stores/main/thumbnails"
    (thumbs / f"{ids['after2']}.png").unlink()
    again = server_factory()
    wait_for(lambda: "1 missing thumbnails made" in again.log(), what="the background pass")
    assert not (thumbs / f"{ids['victim']}.png").exists()
    assert again.log().count("worker killed by signal 9") == 1


def test_a_file_that_takes_the_program_down_is_not_read_again(server_factory):
    """A worker that kills the server at its first job stands in for a file that takes the
    program down. Each start records what it was reading and stays up; nothing is decoded
    again, as any decoding would end it once more."""
    fake = {"VANDREL_DECODER": str(BINARY.parent / "vandrel-fake-decoder"),
            "VANDREL_FAKE_DECODER": "kill-parent"}
    for name, table in (("notes.txt", "textFailed"), ("picture.png", "previewFailed")):
        server = server_factory(**fake)
        inbox = server.sandbox.work / "import/main"
        content = b"words that end the program" if name.endswith(".txt") else png(5)
        (inbox / name).write_bytes(content)
        # The text is read once the file is stored; the picture while it is imported.
        assert server.proc.wait(timeout=300) == -signal.SIGKILL
        again = server_factory(**fake)
        digest = hashlib.sha256(content).hexdigest()
        wait_for(lambda: sql(again, f"SELECT hash, reason FROM {table}") ==
                 [(digest, "the program ended while reading it")], what=f"the {table} row")
        wait_for(lambda: sql(again, "SELECT count(*) FROM object WHERE name = ?",
                             name.split(".")[0])[0][0] == 1, what="the file stored")
        assert again.proc.poll() is None
        assert not list((again.sandbox.home / "stores/main/decoding").iterdir())
        again.stop()
    # Neither is read again at the next start, nor any other file: the program stays up.
    last = server_factory(**fake)
    wait_for(lambda: sql(last, "SELECT count(*) FROM textQueue")[0][0] == 0, what="no text waits")
    assert last.proc.poll() is None
