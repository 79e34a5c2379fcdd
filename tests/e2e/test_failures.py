"""Files that could not be read: the counts of the content search add up to the store's files,
the files whose preview or text failed are listed with their reasons, and they can be tried
again; the progress of the extraction names a failed file by its object's name."""
import json

from conftest import call, make_document
from test_files import upload
from test_import import sql, wait_for

BROKEN_PNG = b"\x89PNG\r\n\x1a\n" + b"\x00\x00\x00\x0dIHDR" + b"no picture follows" * 20


def document(sandbox, kind, name, *words):
    return make_document(kind, sandbox.root / name, *words)


def text_state(server):
    answer = call(server.port, "text", "RETRIEVE", {})
    assert answer["result"] == "RETRIEVED"
    return answer["payload"]


def settled(server, files):
    """The text counts once every one of `files` files is read or has failed."""
    def done():
        s = text_state(server)
        return s if s["files"] == files and s["waiting"] == 0 else None
    return wait_for(done, timeout=120, what="every text read")


def failures(server, **payload):
    answer = call(server.port, "failure", "RETRIEVE", {"limit": 100, **payload})
    assert answer["result"] == "RETRIEVED", answer
    return answer["payload"]


def test_counts_add_up_and_failures_are_listed_and_tried_again(server, sandbox):
    locked, broken, scan, notes, _ = upload(
        server, ("locked.pdf", document(sandbox, "locked", "locked.pdf", "secret words")),
        ("broken.png", BROKEN_PNG),
        ("scan.png", document(sandbox, "picture", "scan.png", "harbour", "crane")),
        ("notes.txt", b"plain words"), ("copy.txt", b"plain words"))

    # Each file is counted once: read, waiting, failed; of the read, the pictures OCR would read.
    state = settled(server, 5)
    assert (state["done"], state["failed"], state["picturesNotRead"]) == (4, 1, 2), state
    assert state["ocrPictures"] is False

    # The text of the locked PDF failed, the broken picture's preview too, each said in a word;
    # the recorded messages come along.
    listed = failures(server)
    assert [o["name"] for o in listed["objects"]] == ["locked", "broken"]
    assert listed["objectCount"] == 2
    by_name = {o["name"]: f for o, f in zip(listed["objects"], listed["failures"])}
    assert (by_name["locked"]["text"], by_name["locked"]["preview"]) == ("password", "password")
    assert (by_name["broken"]["preview"], by_name["broken"]["text"]) == ("invalid", "")
    # The messages name the file as the person knows it, no path inside the store.
    assert "'locked.pdf': the PDF is protected by a password" in by_name["locked"]["textMessage"]
    assert "'broken.png'" in by_name["broken"]["previewMessage"]
    assert not any("/" in m for f in by_name.values() for m in (f["textMessage"], f["previewMessage"]))
    # Paging: the count stays past the last page.
    assert [o["name"] for o in failures(server, limit=1, offset=1)["objects"]] == ["broken"]
    assert failures(server, limit=1, offset=5) == {"objects": [], "objectCount": 2, "failures": []}

    # An unknown id fails the whole request and clears nothing.
    answer = call(server.port, "failure", "DELETE", {"objectIds": [locked, 999999]})
    assert answer["result"] == "DELETE_FAIL"
    assert call(server.port, "failure", "DELETE", {"objectIds": []})["result"] == "DELETE_FAIL"
    assert sql(server, "SELECT COUNT(*) FROM textFailed") == [(1,)]

    # Tried again: the failures are forgotten and both files read anew, which fails once more
    # (each failure logged a second time) and lists them again.
    logged_text = server.log().count(f"text of object {locked} failed")
    (broken_hash,) = sql(server, "SELECT hash FROM object WHERE id = ?", broken)[0]
    ws = server.ws()
    answer = call(server.port, "failure", "DELETE", {"objectIds": [locked, broken]})
    assert answer["result"] == "DELETED", answer
    assert answer["payload"]["objectIds"] == [locked, broken]
    wait_for(lambda: server.log().count(f"text of object {locked} failed") == logged_text + 1,
             timeout=120, what="the text tried again")
    wait_for(lambda: sql(server, "SELECT COUNT(*) FROM previewRetry") == [(0,)]
             and sql(server, "SELECT COUNT(*) FROM previewFailed WHERE hash = ?", broken_hash)
             == [(1,)],
             timeout=120, what="the preview tried again")
    wait_for(lambda: len(failures(server)["objects"]) == 2, what="the failures recorded again")
    state = settled(server, 5)
    assert (state["done"], state["failed"]) == (4, 1)

    # The progress of the extraction names the file, not the store's path of its content.
    ws.settimeout(30)
    while True:
        message = json.loads(ws.recv())
        if message.get("message") != "IMPORT_PROGRESS" or message["progress"]["source"] != "text":
            continue
        named = message["progress"]["failures"]
        if named:
            break
    assert named[0]["path"] == "locked.pdf", named
    assert "locked.pdf" in named[0]["reason"] and "/files/" not in named[0]["reason"], named
    ws.close()

    # Reading pictures switched on: they wait, then are read, and none is left unread.
    answer = call(server.port, "text", "UPDATE", {"ocrPictures": True})
    assert answer["result"] == "UPDATED"
    state = settled(server, 5)
    assert state["picturesNotRead"] == 0 and state["done"] + state["failed"] == 5, state
    found = call(server.port, "object", "RETRIEVE", {"content": "harbour", "limit": 10})
    assert [o["id"] for o in found["payload"]["objects"]] == [scan]
    found = call(server.port, "object", "RETRIEVE", {"content": "plain", "limit": 10})
    assert len(found["payload"]["objects"]) == 2 and notes in [o["id"] for o in found["payload"]["objects"]]


def test_pictures_an_older_version_left_unread_are_counted_at_the_load(server_factory, sandbox):
    server = server_factory()
    (scan,) = upload(server, ("scan.png", document(sandbox, "picture", "scan.png", "harbour")))
    assert settled(server, 1)["picturesNotRead"] == 1
    server.stop()
    # As an older version stored it: done, with no text.
    sql(server, "UPDATE textSource SET state = 0 WHERE id = ?", scan)
    server = server_factory()
    wait_for(lambda: text_state(server)["picturesNotRead"] == 1, what="the picture counted unread")
    assert settled(server, 1)["done"] == 1
