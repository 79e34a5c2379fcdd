"""Files entering a store: the import folder with its watcher, and uploads."""
import json
import os
import sqlite3
import time

import requests


def wait_for(condition, timeout=15, what="condition"):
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
    # Each browser hears of the import; the two files may come in one walk or two.
    for ws in browsers:
        ws.settimeout(10)
        assert json.loads(ws.recv()) == {"transactionNr": 0, "message": "IMPORTS_RECEIVED"}
        ws.close()


def test_a_file_that_cannot_be_imported_stays(server):
    store = server.sandbox.home / "stores/main"
    (store / "files").rename(store / "files.away")
    (store / "files").write_text("")  # the content folder is a file: nothing can be placed
    inbox = server.sandbox.work / "import/main"
    (inbox / "Keep").mkdir()
    (inbox / "Keep/stays.txt").write_text("precious")
    wait_for(lambda: "error importing path" in server.log(), what="the failed import")
    assert (inbox / "Keep/stays.txt").read_text() == "precious"
    assert objects(server) == []


def test_files_present_before_the_start_are_imported(server_factory, sandbox):
    inbox = sandbox.work / "import/main"
    inbox.mkdir(parents=True)
    (inbox / "early.txt").write_text("was here first")
    old = time.time() - 60
    os.utime(inbox / "early.txt", (old, old))
    server = server_factory()
    wait_for(lambda: objects(server) == [("early.txt", "")], what="the initial import")


def test_each_way_of_saving_gives_one_version(server):
    store = server.sandbox.home / "stores/main"
    content = store / "files/15_1"
    content.write_bytes(b"original")
    os.utime(content, (1500000000, 1500000000))
    import hashlib
    sql(server, "INSERT INTO object (id,type,name,extension,size,hash,url,creationDate,changeDate,"
                "created,trashed) VALUES (15,'file','report','txt',0,?,'',1500000000,1500000000,1,0)",
        hashlib.sha256(b"original").hexdigest())
    sql(server, "INSERT INTO objectEvent VALUES (15,1,'CREATED',1500000000)")
    ws = server.ws()
    server.request(("setting", "UPDATE", {"name": "versionWait", "value": "0"}), ws=ws)
    assert server.request(("object", "OPEN", {"Objects": [{"id": 15, "name": "report"}]}),
                          ws=ws)["responses"][0]["result"] == "OPENED"
    copy = server.sandbox.work / "export/main/15/report.txt"
    versions = lambda: sql(server, "SELECT MAX(version) FROM objectEvent WHERE objectId=15")[0][0]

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


def test_uploads(server):
    url = server.url + "/upload"
    answer = requests.post(url, data={"uploadPath": "Album/", "uploadModTime": "1600000000"},
                           files=[("f1", ("beach.jpg", b"one")), ("f2", ("second.txt", b"two"))],
                           timeout=10)
    assert answer.status_code == 200
    assert answer.headers["Content-Type"] == "application/json"
    assert answer.json() == {"files": [{"success": True}, {"success": True}]}
    assert sorted(objects(server)) == [("beach.jpg", "Album"), ("second.txt", "Album")]
    assert sql(server, "SELECT DISTINCT creationDate FROM object") == [(1600000000,)]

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
