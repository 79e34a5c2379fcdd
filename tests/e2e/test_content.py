"""Content search over the WebSocket: files are found by the words inside them, the text follows
new versions and deletions, extraction resumes after a restart, and any input is a query."""
import hashlib
import os
import re
import signal
import sqlite3
import time

import requests

from conftest import make_document
from test_editing import Store
from test_import import sql, wait_for


def retrieve(store, **payload):
    result, answer = store.call("RETRIEVE", payload)
    assert result == "RETRIEVED", (payload, answer)
    return answer


def ids(answer):
    return [o["id"] for o in answer["objects"]]


def text_state(store):
    response = store.server.request(("text", "RETRIEVE", {}), ws=store.ws)["responses"][0]
    assert response["result"] == "RETRIEVED"
    return response["payload"]


def extracted(store, done, stall=60):
    """Waits until `done` objects have their text and none waits. Extraction runs at the lowest
    priority, which a busy machine may starve for long; only a stretch of `stall` seconds without
    progress fails."""
    progress, deadline = None, time.time() + stall
    while True:
        s = text_state(store)
        if s["waiting"] == 0 and s["done"] == done:
            return s
        if (s["done"], s["waiting"]) != progress:
            progress, deadline = (s["done"], s["waiting"]), time.time() + stall
        if time.time() > deadline:
            raise AssertionError(f"text of {done} objects: no progress for {stall} s at {s}")
        time.sleep(0.1)


def marked(snippet):
    """The snippet's text with its matches in brackets, as JavaScript would cut it (UTF-16)."""
    units = snippet["text"].encode("utf-16-le")
    out, at = b"", 0
    for start, length in snippet["matches"]:
        out += units[2 * at:2 * start] + "[".encode("utf-16-le")
        out += units[2 * start:2 * (start + length)] + "]".encode("utf-16-le")
        at = start + length
    return (out + units[2 * at:]).decode("utf-16-le")


def test_found_by_the_words_inside_through_versions_and_deletion(server, sandbox):
    store = Store(server)
    inbox = sandbox.work / "import/main"
    (inbox / "Animals").mkdir()
    (inbox / "Animals/zoo.txt").write_text("A giraffe 🦒 eats leaves; the zebra does not.")
    (inbox / "Animals/farm.txt").write_text("The cow and the horse. No zebra here, only a café.")
    (inbox / "Animals/zebra.txt").write_text("Stripes, and a zebra.")
    (inbox / "budget.txt").write_text("Quarterly figures of the café.")
    wait_for(lambda: sql(server, "SELECT COUNT(*) FROM object")[0][0] == 4, what="the import")
    state = extracted(store, 4)
    assert state["failed"] == 0 and state["ocrPictures"] is False
    assert "eng" in state["installedLanguages"] and state["languages"] == "eng+deu"
    by_name = dict(sql(server, "SELECT name, id FROM object"))
    zoo, farm, zebra, budget = (by_name[n] for n in ("zoo", "farm", "zebra", "budget"))

    # Each file by a word inside it and only by it; diacritics and case fold.
    assert ids(retrieve(store, content="giraffe")) == [zoo]
    assert sorted(ids(retrieve(store, content="ZEBRA"))) == sorted([zoo, farm, zebra])
    assert sorted(ids(retrieve(store, content="cafe"))) == sorted([farm, budget])
    assert sorted(ids(retrieve(store, content="zebra -cow"))) == sorted([zoo, zebra])
    assert ids(retrieve(store, content='"the horse"')) == [farm]
    assert ids(retrieve(store, content="quart*")) == [budget]
    # The name counts more than the text; without words, relevance is an order like any unknown.
    assert ids(retrieve(store, content="zebra", orderBy="relevance"))[0] == zebra
    assert ids(retrieve(store, orderBy="relevance", orderDir="asc")) == sorted(by_name.values())

    # The snippet is plain text; its positions are UTF-16 units, past an emoji.
    [hit] = retrieve(store, content="zebra giraffe -cow", limit=10)["objects"]
    assert marked(hit["snippet"]) == "A [giraffe] 🦒 eats leaves; the [zebra] does not."
    assert "<" not in hit["snippet"]["text"]

    # With a tag filter and a count.
    (animals,) = sql(server, "SELECT id FROM tag WHERE name = 'Animals'")[0]
    answer = retrieve(store, content="zebra", tagIdsAnd=[animals], limit=1)
    assert answer["objectCount"] == 3 and len(answer["objects"]) == 1
    assert retrieve(store, content="café", tagIdsAnd=[animals], justCount=True)["objectCount"] == 1
    assert retrieve(store, content="café", tagIdsNot=[animals], limit=10)["objects"][0]["id"] == budget
    # Answers without words keep their shape.
    assert "snippet" not in retrieve(store, limit=1)["objects"][0]

    # Odd input is searched as plain words, never an error.
    for odd in ('"', "*", "-", "NEAR(zebra cow)", "text:zebra", "((zebra", "zebra\x00\x07",
                '"unbalanced zebra', "x" * 10000, "a AND OR NOT", "'); DROP TABLE object; --"):
        retrieve(store, content=odd, limit=5)
    # NEAR is a word here, not an operator.
    assert ids(retrieve(store, content="NEAR(zebra cow)")) == []
    assert ids(retrieve(store, content="NEAR(zebra cow")) == []

    # A new version replaces the text.
    assert store.call("OPEN", {"Objects": [{"id": budget, "name": "budget"}]})[0] == "OPENED"
    copy = store.export / f"{budget}/budget.txt"
    copy.write_text("Annual report, nothing quarterly.")
    os.utime(copy, (1900000000, 1900000000))
    assert store.call("OPEN", {"Objects": [{"id": budget, "name": "budget"}]})[0] == "OPENED"
    wait_for(lambda: ids(retrieve(store, content="annual")) == [budget], what="the new text")
    assert ids(retrieve(store, content="figures")) == []

    # A trashed object is not found; a deleted one leaves no text behind.
    assert store.call("UPDATE", {"id": zoo, "trash": True})[0] == "UPDATED"
    assert ids(retrieve(store, content="giraffe")) == []
    assert ids(retrieve(store, content="giraffe", trashed=True)) == [zoo]
    assert store.call("DELETE", {"id": zoo})[0] == "DELETED"
    assert ids(retrieve(store, content="giraffe", trashed=True)) == []
    assert sql(server, "SELECT COUNT(*) FROM textData WHERE id = ?", zoo) == [(0,)]

    # OCR and languages per store; a language that is not installed is refused.
    answer = server.request(("text", "UPDATE", {"languages": "klingon"}), ws=store.ws)
    assert answer["responses"][0]["result"] == "UPDATE_FAIL"
    answer = server.request(("text", "UPDATE", {"ocrPictures": True, "languages": "eng"}), ws=store.ws)
    assert answer["responses"][0]["result"] == "UPDATED"
    assert text_state(store)["ocrPictures"] is True and text_state(store)["languages"] == "eng"
    store.ws.close()


def test_other_programs_change_the_store_and_the_search_follows(server):
    """A person's script or a sync tool changes the store through Python's sqlite3 while the
    program runs: deleting, renaming and giving an object a new content all work, and the
    content search follows them."""
    store = Store(server)
    inbox = server.sandbox.work / "import/main"
    (inbox / "walrus.txt").write_text("The walrus sleeps on the ice.")
    (inbox / "narwhal.txt").write_text("Tusks, and a walrus nearby.")
    (inbox / "seal.txt").write_text("Resting on the ice.")
    wait_for(lambda: sql(server, "SELECT COUNT(*) FROM object")[0][0] == 3, what="the import")
    extracted(store, 3)
    by_name = dict(sql(server, "SELECT name, id FROM object"))
    walrus, narwhal, seal = (by_name[n] for n in ("walrus", "narwhal", "seal"))
    assert sorted(ids(retrieve(store, content="walrus"))) == sorted([walrus, narwhal])

    def follows(content, want, what):
        wait_for(lambda: sorted(ids(retrieve(store, content=content))) == sorted(want), what=what)

    # Deleted by a script, row by row.
    for statement in ("DELETE FROM objectTag WHERE objectId = ?",
                      "DELETE FROM objectEvent WHERE objectId = ?", "DELETE FROM object WHERE id = ?"):
        sql(server, statement, walrus)
    follows("walrus", [narwhal], "the deletion")
    # Renamed.
    sql(server, "UPDATE object SET name = 'unicorn of the sea' WHERE id = ?", narwhal)
    follows("unicorn", [narwhal], "the new name")
    follows("narwhal", [], "the old name to go")
    # A new content, as a sync tool brings it: the file and its hash. The old text goes, the new
    # one is read.
    [(version,)] = sql(server, "SELECT MAX(version) FROM objectEvent WHERE objectId = ?", seal)
    content = b"An otter floats by."
    (store.dir / f"files/{seal}_{version}").write_bytes(content)
    sql(server, "UPDATE object SET hash = ? WHERE id = ?", hashlib.sha256(content).hexdigest(), seal)
    follows("ice", [], "the old text to go")
    follows("otter", [seal], "the new text")
    assert sql(server, "SELECT COUNT(*) FROM textStale") == [(0,)]
    store.ws.close()


def test_a_restart_while_catching_up_does_no_file_twice(server_factory):
    first = server_factory()
    store = Store(first)
    store.ws.close()
    first.stop()
    # A store of an older version: files, and no text yet.
    count = 300
    for n in range(1, count + 1):
        store.add_file(n, f"note {n}", "txt", f"note number {n} with word{n}".encode())
    store.sql("DELETE FROM textQueue")
    store.sql("DELETE FROM textSource")

    def lines(server):
        return re.findall(r"text of object (\d+) extracted", server.log())

    second = server_factory()
    # The queue is filled by the next load, as for a store that never had text.
    wait_for(lambda: len(lines(second)) >= 1, what="the first extraction")
    second.stop(signal.SIGTERM)
    left = sql(second, "SELECT COUNT(*) FROM textQueue")[0][0]
    assert left > 0, "the first run did every file: nothing left to resume"

    third = server_factory()
    store = Store(third)
    extracted(store, count)
    done = lines(third)
    assert len(done) == len(set(done)) == count
    assert ids(retrieve(store, content="word123")) == [123]
    store.ws.close()


def test_a_page_that_cannot_be_drawn_is_skipped_with_one_warning(server, sandbox):
    """A PDF whose second page is 14400 × 2 pt and holds only a picture: too wide to draw for OCR.
    The first page's words are found, and one warning names the object and the page, never the
    store's file."""
    store = Store(server)
    made = sandbox.work / "wide.pdf"
    make_document("wide", made, "bannerpageword")
    os.replace(made, sandbox.work / "import/main/wide.pdf")
    wait_for(lambda: sql(server, "SELECT COUNT(*) FROM object")[0][0] == 1, what="the import")
    state = extracted(store, 1)
    assert state["failed"] == 0
    [(wide,)] = sql(server, "SELECT id FROM object")
    assert ids(retrieve(store, content="bannerpageword")) == [wide]
    warnings = [line for line in server.log().splitlines() if " WARNING import: text of object" in line]
    assert len(warnings) == 1, warnings
    assert warnings[0].endswith(
        f" WARNING import: text of object {wide} ('wide.pdf'): page 2 skipped, cannot draw the page "
        "for OCR: 14400 × 2 pt is 60000 × 8 pixels at 300 dpi, more than 32767 on a side")
    store.ws.close()


def pdf_of_pages(*pages):
    """A PDF of a page per text (Latin-1, no parentheses or backslashes) in Helvetica."""
    font = 3 + 2 * len(pages)
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [%s] /Count %d >>" % (
                   b" ".join(b"%d 0 R" % (3 + 2 * i) for i in range(len(pages))), len(pages))]
    for i, text in enumerate(pages):
        stream = b"BT /F1 18 Tf 72 720 Td (" + text.encode("latin-1") + b") Tj ET"
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                       b"/Resources << /Font << /F1 %d 0 R >> >> >>" % (4 + 2 * i, font))
        objects.append(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream))
    objects.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    pdf, offsets = b"%PDF-1.4\n", []
    for i, body in enumerate(objects):
        offsets.append(len(pdf))
        pdf += b"%d 0 obj\n%s\nendobj\n" % (i + 1, body)
    xref = len(pdf)
    pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    pdf += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    return pdf + b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)


def test_the_text_read_from_a_file_comes_as_utf8_from_its_own_route(server, sandbox):
    """"/text/<id>" sends what extraction read from the object's current content, in UTF-8
    whatever the file's character set: a Latin-1 and a KOI8-R file read as search reads them,
    a web page without its markup. An object without text gets an empty answer; unknown ids,
    links and other pages get nothing."""
    store = Store(server)
    inbox = sandbox.work / "import/main"
    latin = "Grüße für Herrn Müller: die Straße vor dem Haus wird im März gesperrt, schön ist das nicht.\n"
    russian = ("Привет! Это файл README в старой кодировке. Здесь описано, как собрать программу "
               "и где лежат её настройки.\n")
    (inbox / "latin.txt").write_bytes(latin.encode("latin-1"))
    (inbox / "README.txt").write_bytes(russian.encode("koi8_r"))
    (inbox / "page.html").write_text(
        "<html><body><p title='zebra'>Striped <b>horses</b></p><script>alert(1)</script></body></html>")
    (inbox / "noise.bin").write_bytes(bytes(range(256)))
    (inbox / "atlas.pdf").write_bytes(pdf_of_pages("Grüße aus Köln, Straße", "The lighthouse on page two",
                                                   "Page three"))
    wait_for(lambda: sql(server, "SELECT COUNT(*) FROM object")[0][0] == 5, what="the import")
    extracted(store, 5)
    by_name = {name + "." + ext: id_ for id_, name, ext in sql(server, "SELECT id, name, extension FROM object")}

    def get(path, method="GET", **headers):
        return requests.request(method, server.url + path, headers=headers, timeout=60)

    for name, want in (("latin.txt", latin.strip()), ("README.txt", russian.strip()),
                       ("page.html", "Striped horses")):
        answer = get(f"/text/{by_name[name]}")
        assert answer.status_code == 200, name
        assert answer.headers["Content-Type"] == "text/plain; charset=utf-8", name
        assert answer.headers["X-Content-Type-Options"] == "nosniff", name
        assert answer.headers["Content-Security-Policy"] == "sandbox", name
        assert "X-Text-Cut" not in answer.headers and "X-Text-Pages" not in answer.headers, name
        assert answer.content.decode("utf-8") == want, name
    # A PDF tells where its pages begin, in UTF-16 units of the text (which the page indexes).
    atlas = get(f"/text/{by_name['atlas.pdf']}")
    text, starts = atlas.content.decode(), [int(n) for n in atlas.headers["X-Text-Pages"].split(",")]
    assert [text[start:].split("\n")[0] for start in starts] == ["The lighthouse on page two", "Page three"]
    assert text[:starts[0]].strip() == "Grüße aus Köln, Straße"
    head = get(f"/text/{by_name['latin.txt']}", "HEAD")
    assert head.status_code == 200 and head.content == b""
    assert int(head.headers["Content-Length"]) == len(latin.strip().encode())

    # A file without words, and one whose new content is not read yet: no text, and no old one.
    assert get(f"/text/{by_name['noise.bin']}").status_code == 204
    # (Taken from the queue in the same transaction, so that it stays unread.)
    with sqlite3.connect(store.dir / "store.db") as db:
        db.execute("UPDATE object SET hash = 'f' || substr(hash, 2) WHERE id = ?", (by_name["page.html"],))
        db.execute("DELETE FROM textQueue WHERE id = ?", (by_name["page.html"],))
    assert get(f"/text/{by_name['page.html']}").status_code == 204

    link = store.server.request(("object", "CREATE", {"method": "new", "type": "url",
                                                      "object": {"url": "https://example.org/"}}),
                                ws=store.ws)["responses"][0]["payload"]["id"]
    latin_id = by_name["latin.txt"]
    for path in (f"/text/{link}", "/text/999999", f"/text/0{latin_id}", f"/text/{latin_id}x",
                 f"/text/{latin_id}/x", f"/TEXT/{latin_id}", "/text/"):
        answer = get(path)
        assert answer.status_code == 404, path
        assert "Müller".encode() not in answer.content, path
    # Only this server's own page may read it.
    for headers in ({"Origin": "http://evil.example"}, {"Sec-Fetch-Site": "cross-site"},
                    {"Sec-Fetch-Site": "same-site"}, {"Host": f"evil.example:{server.port}"}):
        refused = get(f"/text/{latin_id}", **headers)
        assert refused.status_code == 403 and "Müller".encode() not in refused.content, headers
    assert get(f"/text/{latin_id}", Origin=server.url).status_code == 200
    store.ws.close()
