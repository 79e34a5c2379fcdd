"""Object creation and retrieval over the WebSocket protocol."""
import hashlib
import os
import sqlite3

import pytest

from test_import import wait_for


class Objects:
    def __init__(self, server):
        self.server = server
        self.ws = server.ws()
        self.store = server.sandbox.home / "stores/main"
        self.temp = server.sandbox.work / "temp/main"

    def call(self, action, payload):
        response = self.server.request(("object", action, payload), ws=self.ws)["responses"][0]
        return response["result"], response["payload"]

    def create(self, method, type_, **obj):
        return self.call("CREATE", {"method": method, "type": type_, "object": obj})

    def upload(self, name, content, mtime=None):
        """Creates a file object the way an upload does: from a file in the temp folder."""
        identifier = "1000001" + os.path.splitext(name)[1]
        (self.temp / identifier).write_bytes(content)
        if mtime:
            os.utime(self.temp / identifier, (mtime, mtime))
        result, payload = self.create("importUpload", "file", name=name, identifier=identifier)
        assert result == "CREATED", payload
        return payload["id"]

    def retrieve(self, **payload):
        result, answer = self.call("RETRIEVE", payload)
        assert result == "RETRIEVED"
        return answer

    def sql(self, statement, *args):
        with sqlite3.connect(self.store / "store.db") as db:
            return db.execute(statement, args).fetchall()


@pytest.fixture
def objects(server):
    o = Objects(server)
    yield o
    o.ws.close()


def png(width, height):
    """A small PNG made with Python's zlib: a grey picture of the given size."""
    import struct
    import zlib
    raw = b"".join(b"\x00" + b"\x80\x80\x80" * width for _ in range(height))
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def test_create_files_and_links(objects):
    picture = png(300, 100)
    pic = objects.upload("holiday.png", picture, mtime=1600000000)
    text = objects.upload("notes.txt", b"plain words")
    assert objects.sql("SELECT name, extension, hash, creationDate, changeDate FROM object WHERE id=?",
                       pic) == [("holiday", "png", hashlib.sha256(picture).hexdigest(),
                                 1600000000, 1600000000)]
    assert objects.sql("SELECT version, event FROM objectEvent WHERE objectId=?", pic) == [(1, "CREATED")]
    content = objects.store / f"files/{pic}_1"
    assert content.read_bytes() == picture
    assert content.stat().st_mtime == 1600000000
    thumb = objects.server.url + f"/thumbs/{pic}.png"
    import requests
    assert requests.get(thumb, timeout=10).content[:8] == b"\x89PNG\r\n\x1a\n"
    assert (objects.store / f"thumbnails/{pic}.png").exists()
    # A text's thumbnail is a page of its first lines, drawn once its text is read.
    page = objects.store / f"thumbnails/{text}.txt"
    wait_for(page.exists, what="the text's page")
    assert page.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    result, payload = objects.create("new", "url", url="https://example.org/a")
    assert result == "CREATED"
    assert objects.sql("SELECT type, name, extension, size, hash, url FROM object WHERE id=?",
                       payload["id"]) == [("url", "", "", 0, "", "https://example.org/a")]
    assert objects.create("new", "file", name="Empty.md")[0] == "CREATED"


def test_traversal_attempts_are_refused(objects, sandbox):
    outside = sandbox.root / "outside.txt"
    outside.write_text("keep me")
    (objects.server.sandbox.work / "import/main").mkdir(parents=True, exist_ok=True)
    attempts = [("new", {"name": "../../../outside.txt"}),
                ("new", {"name": "sub/name.txt"}),
                ("import", {"name": str(outside)}),
                ("import", {"name": "../../../outside.txt"}),
                ("importUpload", {"name": "x.txt", "identifier": "../../../outside.txt"})]
    for method, obj in attempts:
        assert objects.create(method, "file", **obj)[0] == "CREATE_FAIL", (method, obj)
    assert outside.read_text() == "keep me"
    assert objects.sql("SELECT COUNT(*) FROM object") == [(0,)]


def fill(objects, count):
    """count text objects with ids 1..count; tag 1 on the even ones, tag 2 on every third."""
    with sqlite3.connect(objects.store / "store.db") as db:
        db.executemany("INSERT INTO tag (name) VALUES (?)", [("even",), ("third",)])
        for i in range(1, count + 1):
            db.execute("INSERT INTO object (type,name,extension,size,hash,url,creationDate,changeDate,"
                       "created,trashed) VALUES ('file',?,'txt',?,'','',?,?,1,0)", (f"o{i}", i, i, i))
            db.execute("INSERT INTO objectEvent VALUES (?,1,'CREATED',?)", (i, i))
            if i % 2 == 0:
                db.execute("INSERT INTO objectTag VALUES (?,1)", (i,))
            if i % 3 == 0:
                db.execute("INSERT INTO objectTag VALUES (?,2)", (i,))


def ids(answer):
    return [o["id"] for o in answer["objects"]]


def test_retrieval_edge_cases(objects):
    fill(objects, 27)
    short = objects.retrieve(limit=10, objectIdsPinned=[26, 27], objectIds=[1, 2, 3, 26, 27])
    assert ids(short) == [26, 27, 1, 2, 3]
    assert short["objectCount"] == 5
    assert sorted((t["id"], t["count"]) for t in short["tagsAvailable"]) == [(1, 2), (2, 2)]

    full = objects.retrieve(limit=10, objectIdsPinned=[26, 27])
    assert len(full["objects"]) == 12 and full["objectCount"] == 25
    assert {(t["id"], t["count"]) for t in full["tagsAvailable"]} == {(1, 12), (2, 8)}

    assert objects.retrieve(limit=0)["objectCount"] == 27
    assert len(objects.retrieve(limit=0)["objects"]) == 27
    assert objects.retrieve(limit=0, tagIdsOr=[1])["objectCount"] == 27
    assert objects.retrieve(limit=0, tagIdsOr=[1, 2])["objectCount"] == 18
    assert objects.retrieve(limit=0, tagIdsAnd=[1, 1])["objectCount"] == 0
    assert ids(objects.retrieve(limit=3, tagIdsAnd=[1, 2], orderBy="size", orderDir="desc")) == [24, 18, 12]

    objects.sql("UPDATE object SET trashed = 1 WHERE id IN (5, 26)")
    trash = objects.retrieve(limit=10, trashed=True, objectIdsPinned=[1, 2])
    assert ids(trash) == [5, 26]
    pinned = objects.retrieve(pinned=True, objectIdsPinned=[26, 3])
    assert ids(pinned) == [3, 26]  # trashed ones included
    assert (pinned["objectCount"], pinned["tagsAvailable"]) == (0, [])
    counted = objects.retrieve(justCount=True, objectIdsPinned=[1, 2])
    assert counted == {"objects": [], "objectCount": 23, "tagsAvailable": []}
    # "_" is a LIKE wildcard, and the match ignores ASCII case.
    assert ids(objects.retrieve(limit=10, filename="o1_", extension="TX")) == list(range(10, 20))
    assert objects.retrieve(limit=5, orderBy="size", orderDir="sideways")["objectCount"] == 25


def test_details_report_recoverable_versions(objects):
    fill(objects, 1)
    with sqlite3.connect(objects.store / "store.db") as db:
        db.executemany("INSERT INTO objectEvent VALUES (1,?,?,?)",
                       [(2, "UPDATED", 20), (0, "TRASHED", 25), (3, "UPDATED", 30), (0, "RETRIEVED", 35)])
    for version in (2, 3):
        (objects.store / f"files/1_{version}").write_text("v")
    events = objects.retrieve(limit=1, objectIds=[1], getDetails=True)["objects"][0]["events"]
    # Newest first: the current version shows as 0, version 2 is recoverable, 1 has no file.
    assert [(e["version"], e["event"]) for e in events] == [
        (0, "RETRIEVED"), (0, "UPDATED"), (0, "TRASHED"), (2, "UPDATED"), (0, "CREATED")]
    assert objects.retrieve(limit=1, objectIds=[1])["objects"][0]["events"] == []
