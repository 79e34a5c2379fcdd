"""The editing loop over the WebSocket protocol: open, edit, version, recover, trash, delete."""
import hashlib
import os
import re
import sqlite3
import time

import pytest


class Store:
    def __init__(self, server):
        self.server = server
        self.ws = server.ws()
        self.dir = server.sandbox.home / "stores/main"
        self.export = server.sandbox.work / "export/main"

    def call(self, action, payload):
        response = self.server.request(("object", action, payload), ws=self.ws)["responses"][0]
        return response["result"], response["payload"]

    def sql(self, statement, *args):
        with sqlite3.connect(self.dir / "store.db") as db:
            return db.execute(statement, args).fetchall()

    def add_file(self, id_, name, extension, content, mtime=1500000000):
        path = self.dir / f"files/{id_}_1"
        path.write_bytes(content)
        os.utime(path, (mtime, mtime))
        self.sql("INSERT INTO object (id,type,name,extension,size,hash,url,creationDate,changeDate,"
                 "created,trashed) VALUES (?,'file',?,?,?,?,'',?,?,1,0)", id_, name, extension,
                 len(content) // 1024, hashlib.sha256(content).hexdigest(), mtime, mtime)
        self.sql("INSERT INTO objectEvent VALUES (?,1,'CREATED',?)", id_, mtime)

    def add_link(self, id_, url):
        self.sql("INSERT INTO object (id,type,name,extension,size,hash,url,creationDate,changeDate,"
                 "created,trashed) VALUES (?,'url','','',0,'',?,1,1,1,0)", id_, url)

    def events(self, id_):
        return [e for (e,) in self.sql("SELECT event FROM objectEvent WHERE objectId=? ORDER BY rowid", id_)]


@pytest.fixture
def store(server):
    s = Store(server)
    yield s
    s.ws.close()


def test_open_edit_version_and_recover(store, sandbox):
    store.add_file(15, "Report: 3/4", "pdf", b"version one")
    store.sql("UPDATE setting SET value='2' WHERE name='versions'")
    store.server.request(("setting", "UPDATE", {"name": "versions", "value": "2"}), ws=store.ws)

    next_opened = sandbox.open_counter()
    assert store.call("OPEN", {"Objects": [{"id": 15, "name": "Report: 3/4"}]})[0] == "OPENED"
    copy = store.export / "15/Report 34.pdf"
    assert copy.read_bytes() == b"version one"
    assert copy.stat().st_mtime == 1500000000
    assert next_opened() == str(copy)
    assert store.sql("SELECT COUNT(*) FROM objectOpen WHERE objectId=15") == [(1,)]

    # Re-opening re-uses the copy; an edit becomes the next version at the following open.
    for n, content in ((2, b"version two"), (3, b"version three")):
        copy.write_bytes(content)
        os.utime(copy, (1600000000 + n, 1600000000 + n))
        assert store.call("OPEN", {"Objects": [{"id": 15, "name": "ignored"}], "openFolder": True})[0] == "OPENED"
        assert next_opened() == str(store.export / "15")
        assert (store.dir / f"files/15_{n}").read_bytes() == content
    # With two versions kept, version 1 is gone.
    assert not (store.dir / "files/15_1").exists()
    assert store.sql("SELECT hash, changeDate FROM object WHERE id=15") == [
        (hashlib.sha256(b"version three").hexdigest(), 1600000003)]

    assert store.call("UPDATE", {"id": 15, "recoverVersion": 1})[0] == "UPDATE_FAIL"
    assert store.call("UPDATE", {"id": 15, "recoverVersion": 2})[0] == "UPDATED"
    assert (store.dir / "files/15_3").read_bytes() == b"version two"
    assert not copy.exists()  # the export went with the recovery
    assert store.events(15)[-1] == "RECOVERED"


def test_open_several_and_links(store, sandbox):
    for i in (21, 22, 23):
        store.add_file(i, f"doc {i}", "txt", f"text {i}".encode())
    store.add_link(30, "https://example.org/")
    next_opened = sandbox.open_counter()
    assert store.call("OPEN", {"Objects": [{"id": i, "name": f"doc {i}"} for i in (21, 22, 23)]})[0] == "OPENED"
    folders = [p.name for p in store.export.iterdir()]
    assert len(folders) == 1 and re.fullmatch(r"s\d{7}", folders[0])
    assert sorted(p.name for p in (store.export / folders[0]).iterdir()) == ["doc 21.txt", "doc 22.txt", "doc 23.txt"]
    assert next_opened() == str(store.export / folders[0])
    assert store.sql("SELECT COUNT(*) FROM objectOpen") == [(3,)]

    assert store.call("OPEN", {"Objects": [{"id": 30, "name": "x"}], "openWith": True})[0] == "OPENED"
    assert next_opened() == "https://example.org/"
    before = store.sql("SELECT COUNT(*) FROM objectOpen")
    assert store.call("OPEN", {"Objects": [{"id": 21, "name": "a"}, {"id": 30, "name": "b"}]})[0] == "OPEN_FAIL"
    assert store.sql("SELECT COUNT(*) FROM objectOpen") == before


def test_update_trash_restore_and_delete(store):
    store.add_file(40, "pic", "png", b"\x89PNG not really")
    (store.dir / "thumbnails/40.png").write_bytes(b"thumb")
    store.sql("INSERT INTO tag (id, name) VALUES (1, 'one'), (2, 'two')")
    assert store.call("UPDATE", {"id": 40, "updateDetails": True, "name": "renamed",
                                 "extension": ".tar.gz", "creationDate": 42,
                                 "tagIdsAdd": [1, 2], "createdRemove": True})[0] == "UPDATED"
    assert store.sql("SELECT name, extension, creationDate, created FROM object WHERE id=40") == [
        ("renamed", "targz", 42, 0)]
    assert store.sql("SELECT tagId, assignment, selection FROM tagPopular ORDER BY tagId") == [(1, 1, 0), (2, 1, 0)]
    thumbnails = lambda: sorted(p.name for p in (store.dir / "thumbnails").iterdir())
    assert thumbnails() == ["40.targz"]  # the thumbnail follows the extension
    assert store.call("UPDATE", {"id": 40, "updateDetails": True, "name": "renamed",
                                 "extension": "gif", "tagIdsAdd": [1]})[0] == "UPDATE_FAIL"  # duplicate
    assert thumbnails() == ["40.targz"]  # an update that was rolled back moves nothing
    assert store.call("UPDATE", {"id": 40, "tagIdsRemove": [2], "trash": True, "restore": True})[0] == "UPDATED"
    assert store.call("UPDATE", {"id": 40, "restore": True})[0] == "UPDATED"
    assert store.events(40) == ["CREATED", "TRASHED", "RETRIEVED"]
    assert store.call("UPDATE", {"id": 999})[0] == "UPDATE_FAIL"

    store.call("UPDATE", {"id": 40, "updateDetails": True, "name": "pic", "extension": "png"})
    assert store.call("OPEN", {"Objects": [{"id": 40, "name": "pic"}]})[0] == "OPENED"
    assert store.call("DELETE", {"id": 40}) == ("DELETED", {})
    assert not (store.dir / "files/40_1").exists()
    assert thumbnails() == []
    assert not (store.export / "40").exists()
    for table in ("object", "objectEvent", "objectTag", "objectExport", "objectOpen"):
        column = "id" if table == "object" else "objectId"
        assert store.sql(f"SELECT COUNT(*) FROM {table} WHERE {column}=40") == [(0,)], table
    assert store.call("DELETE", {"id": 40})[0] == "DELETE_FAIL"


def test_clean_up_at_store_load(server_factory):
    first = server_factory()
    store = Store(first)
    store.add_file(50, "recent", "txt", b"recent")
    store.add_file(51, "old", "txt", b"old")
    for i in (50, 51):
        assert store.call("OPEN", {"Objects": [{"id": i, "name": f"n{i}"}]})[0] == "OPENED"
    now = int(time.time())
    store.sql("UPDATE object SET changeDate=? WHERE id=50", now - 7200)
    store.sql("UPDATE object SET changeDate=? WHERE id=51", now - 2 * 86400)
    store.ws.close()
    first.stop()
    assert not (store.export / "51").exists()  # the unload cleaned up already
    assert (store.export / "50/n50.txt").exists()

    server_factory()
    assert (store.export / "50/n50.txt").exists()
    assert store.sql("SELECT objectId FROM objectExport") == [(50,)]
