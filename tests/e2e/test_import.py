"""Files entering a store: the import folder with its watcher, and uploads."""
import hashlib
import json
import os
import sqlite3
import time

import requests


def wait_for(condition, timeout=60, what="condition"):
    """Polls until condition holds; the time-out only bounds a wait that would never end, and is
    long enough for a sanitizer build on a busy machine."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def sql(server, statement, *args):
    with sqlite3.connect(server.sandbox.home / "stores/main/store.db") as db:
        return db.execute(statement, args).fetchall()


def objects(server):
    return sql(server, "SELECT o.name || '.' || o.extension, IFNULL((SELECT group_concat(t.name) "
                       "FROM objectTag ot JOIN tag t ON t.id = ot.tagId WHERE ot.objectId = o.id), '') "
                       "FROM object o ORDER BY o.id")


def test_dropped_files_become_objects(server):
    browsers = [server.ws(), server.ws()]
    inbox = server.sandbox.work / "import/main"
    (inbox / "notes.txt").write_text("some notes")
    (inbox / "Holiday/Beach").mkdir(parents=True)
    (inbox / "Holiday/Beach/photo.jpg").write_bytes(b"\xff\xd8\xff not a real photo")
    wait_for(lambda: len(objects(server)) == 2, what="two imported objects")
    assert sorted(objects(server)) == [("notes.txt", ""), ("photo.jpg", "Holiday,Beach")]
    wait_for(lambda: not any(inbox.iterdir()), what="an empty import folder")
    assert inbox.is_dir()
    # Each browser hears of the import; the two files may come in one walk or two, each walk
    # that stored a file announcing it. The job tells how far it is, and last that it is done.
    for ws in browsers:
        ws.settimeout(10)
        progress, received = [], 0
        while not (progress and progress[-1]["finished"] and received):
            message = json.loads(ws.recv())
            if message["message"] == "IMPORT_PROGRESS":
                # The text extraction that follows reports on its own job.
                if message["progress"]["source"] != "text":
                    progress.append(message["progress"])
            else:
                assert message == {"transactionNr": 0, "message": "IMPORTS_RECEIVED"}
                received += 1
        last = progress[-1]
        assert (last["source"], last["finished"], last["failed"]) == ("import", True, 0)
        assert last["done"] == last["found"] > 0
        ws.close()


def progress_until(ws, done):
    """The import progress broadcasts a browser receives until one satisfies done; those of the
    text extraction are passed over."""
    seen = []
    while True:
        message = json.loads(ws.recv())
        if message["message"] == "IMPORT_PROGRESS" and message["progress"]["source"] != "text":
            seen.append(message["progress"])
            if done(seen[-1]):
                return seen


def test_a_file_that_cannot_be_imported_stays(server):
    store = server.sandbox.home / "stores/main"
    (store / "files").rename(store / "files.away")
    (store / "files").write_text("")  # the content folder is a file: nothing can be placed
    inbox = server.sandbox.work / "import/main"
    ws = server.ws()
    (inbox / "Keep").mkdir()
    (inbox / "Keep/stays.txt").write_text("precious")
    wait_for(lambda: "error importing path" in server.log(), what="the failed import")
    assert (inbox / "Keep/stays.txt").read_text() == "precious"
    assert objects(server) == []
    # The browsers learn which file stayed, and why.
    last = progress_until(ws, lambda p: p["finished"])[-1]
    assert (last["found"], last["done"], last["failed"]) == (1, 1, 1)
    [failure] = last["failures"]
    assert failure["path"] == "Keep/stays.txt"
    assert failure["reason"] in server.log()
    ws.close()


def test_files_present_before_the_start_are_imported(server_factory, sandbox):
    inbox = sandbox.work / "import/main"
    inbox.mkdir(parents=True)
    (inbox / "early.txt").write_text("was here first")
    old = time.time() - 60
    os.utime(inbox / "early.txt", (old, old))
    server = server_factory()
    wait_for(lambda: objects(server) == [("early.txt", "")], what="the initial import")


def open_stored_text(server, id_, name, version_wait):
    """Stores a text file object of version 1 and opens it with the version wait given (minutes);
    returns the store's folder, a connection, the exported copy and the object's last version."""
    store = server.sandbox.home / "stores/main"
    content = store / f"files/{id_}_1"
    content.write_bytes(b"original")
    os.utime(content, (1500000000, 1500000000))
    import hashlib
    sql(server, "INSERT INTO object (id,type,name,extension,size,hash,url,creationDate,changeDate,"
                "created,trashed) VALUES (?,'file',?,'txt',0,?,'',1500000000,1500000000,1,0)",
        id_, name, hashlib.sha256(b"original").hexdigest())
    sql(server, "INSERT INTO objectEvent VALUES (?,1,'CREATED',1500000000)", id_)
    ws = server.ws()
    server.request(("setting", "UPDATE", {"name": "versionWait", "value": str(version_wait)}), ws=ws)
    assert server.request(("object", "OPEN", {"Objects": [{"id": id_, "name": name}]}),
                          ws=ws)["responses"][0]["result"] == "OPENED"
    copy = server.sandbox.work / f"export/main/{id_}/{name}.txt"
    versions = lambda: sql(server, "SELECT MAX(version) FROM objectEvent WHERE objectId=?", id_)[0][0]
    return store, ws, copy, versions


def test_each_way_of_saving_gives_one_version(server):
    store, ws, copy, versions = open_stored_text(server, 15, "report", 0)

    def in_place(data):
        with open(copy, "r+b") as f:
            f.truncate(0)
            f.write(data)

    def rename_over(data):
        tmp = copy.with_name("report.txt.new")
        tmp.write_bytes(data)
        os.replace(tmp, copy)

    def recreate(data):
        copy.unlink()
        time.sleep(0.3)
        copy.write_bytes(data)

    for n, save in enumerate((in_place, rename_over, recreate), start=2):
        time.sleep(1.1)  # a new second: the copy's time differs from the last version's
        save(f"edit {n}".encode())
        wait_for(lambda: versions() == n, what=f"version {n} from {save.__name__}")
        time.sleep(1)  # later events of the same save must not make another version
        assert versions() == n, save.__name__
        assert (store / f"files/15_{n}").read_bytes() == f"edit {n}".encode()
    ws.close()


def test_an_edit_within_the_version_wait_is_taken_in_when_it_ends(server):
    store, ws, copy, versions = open_stored_text(server, 16, "notes", 1)

    def save(data, mtime):
        # Saved whole with its time, as an editor that writes a new file and renames it does.
        tmp = copy.with_name("notes.txt.new")
        tmp.write_bytes(data)
        os.utime(tmp, (mtime, mtime))
        os.replace(tmp, copy)

    # The first edit is a version; the next, 10 s later by its time, falls within the minute's
    # wait, which by the clock is over already: it is taken in once the wait is seen to end.
    start = int(time.time()) - 100
    save(b"first edit", start)
    wait_for(lambda: versions() == 2, what="the first edit's version")
    save(b"second edit", start + 10)
    wait_for(lambda: versions() == 3, what="the second edit once the wait is over")
    assert (store / "files/16_3").read_bytes() == b"second edit"
    assert "version wait over" in server.log()
    ws.close()


def test_uploads(server):
    url = server.url + "/upload"
    ws = server.ws()
    # Hashed as it arrives: a file of several blocks, and one that ends inside the first.
    big = bytes(range(256)) * (3 * 4096 + 17)
    answer = requests.post(url, data={"uploadPath": "Album/", "uploadModTime": "1600000000"},
                           files=[("f1", ("beach.jpg", b"one")), ("f2", ("second.txt", big))],
                           timeout=10)
    assert answer.status_code == 200
    assert answer.headers["Content-Type"] == "application/json"
    assert answer.json() == {"files": [{"success": True}, {"success": True}]}
    assert sorted(objects(server)) == [("beach.jpg", "Album"), ("second.txt", "Album")]
    assert sql(server, "SELECT DISTINCT creationDate FROM object") == [(1600000000,)]
    assert sorted(h for (h,) in sql(server, "SELECT hash FROM object")) == sorted(
        hashlib.sha256(data).hexdigest() for data in (b"one", big))
    # "beach.jpg" is no picture: no thumbnail, no error. (The text's page comes once it is read.)
    assert list((server.sandbox.home / "stores/main/thumbnails").glob("*.jpg")) == []
    last = progress_until(ws, lambda p: p["finished"])[-1]
    assert (last["source"], last["found"], last["done"], last["failed"], last["folder"]) == (
        "upload", 2, 2, 0, "Album")
    ws.close()

    failing = requests.post(url, files=[("f1", ("good.txt", b"ok")), ("f2", ("", b"no name"))],
                            timeout=10)
    assert failing.json() == {"files": [{"success": True}, {"success": False}]}

    assert requests.post(url, data={"uploadPath": "x"}, files=[], timeout=10).json() == {"files": None}
    plain = requests.post(url, data=b"just bytes", headers={"Content-Type": "text/plain"}, timeout=10)
    assert (plain.status_code, plain.json()) == (400, {"files": None})
    foreign = requests.post(url, files=[("f", ("x.txt", b"x"))],
                            headers={"Origin": "http://evil.example"}, timeout=10)
    assert foreign.status_code == 403
    # Stored uploads leave the temp folder, and so does the failed one.
    assert list((server.sandbox.work / "temp/main").iterdir()) == []

def test_an_upload_the_store_cannot_take_is_logged_as_such(server):
    db = server.sandbox.home / "stores/main/store.db"
    db.rename(db.with_name("store.db.away"))
    db.mkdir()  # no database can be opened at its place
    try:
        answer = requests.post(server.url + "/upload", files=[("f", ("a.txt", b"a"))], timeout=10)
        assert answer.json() == {"files": [{"success": False}]}
    finally:
        db.rmdir()
        db.with_name("store.db.away").rename(db)
    assert "ERROR import: error starting transaction" in server.log()
    assert list((server.sandbox.work / "temp/main").iterdir()) == []


def test_a_file_with_another_name_is_copied_and_its_other_name_left_alone(server):
    outside = server.sandbox.root / "documents"
    outside.mkdir()
    original = outside / "letter.txt"
    original.write_text("first draft")
    original.chmod(0o644)
    before = original.stat()
    inbox = server.sandbox.work / "import/main"
    os.link(original, inbox / "letter.txt")
    wait_for(lambda: objects(server) == [("letter.txt", "")], what="the imported letter")
    wait_for(lambda: not (inbox / "letter.txt").exists(), what="the import folder's name gone")
    after = original.stat()
    assert (after.st_mode, after.st_nlink, after.st_mtime_ns) == (before.st_mode, 1, before.st_mtime_ns)
    (stored,) = (server.sandbox.home / "stores/main/files").iterdir()
    assert stored.stat().st_ino != after.st_ino
    # An edit of the outside file later leaves the stored version as it was recorded.
    original.write_text("second draft, edited elsewhere")
    (recorded,) = sql(server, "SELECT hash FROM object")
    assert stored.read_text() == "first draft"
    assert hashlib.sha256(stored.read_bytes()).hexdigest() == recorded[0]


def test_a_store_whose_object_counter_nears_2_to_the_32_keeps_importing(server_factory, sandbox):
    server = server_factory()
    server.stop()
    with sqlite3.connect(sandbox.home / "stores/main/store.db") as db:
        db.execute("DELETE FROM sqlite_sequence WHERE name = 'object'")
        db.execute("INSERT INTO sqlite_sequence (name, seq) VALUES ('object', 4000000000)")
    server = server_factory()
    inbox = sandbox.work / "import/main"
    (inbox / "far.txt").write_text("far away")
    wait_for(lambda: objects(server) == [("far.txt", "")], what="the imported file")
    answer = requests.post(server.url + "/upload", files=[("file", ("near.txt", b"near"))],
                           timeout=10).json()
    assert answer["files"][0]["success"], answer
    found = server.request(("object", "RETRIEVE", {"limit": 10}))["responses"][0]
    assert found["result"] == "RETRIEVED"
    assert sorted(o["id"] for o in found["payload"]["objects"]) == [4000000001, 4000000002]
    assert server.proc.poll() is None
