"""The routes that send stored files to the page: "/file/<id>" (the content as stored),
"/render/<id>" (a picture of it) and "/text/<id>" (the text read from it), and the thumbnails'
types."""
import requests

from conftest import call
from test_import import sql, wait_for
from test_objects import png

HOSTILE_HTML = b"<!doctype html><html><body><script>new WebSocket('ws://' + location.host + '/ws')</script></body></html>"
HOSTILE_SVG = (b'<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="20" height="10">'
               b'<rect width="20" height="10" fill="red"/><script>alert(document.domain)</script></svg>')
MINIMAL_PDF = (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]"
               b"/Count 1>>endobj 3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 100]>>endobj\n"
               b"trailer<</Root 1 0 R>>\n%%EOF\n")


def upload(server, *files):
    """Uploads (name, content) pairs and returns their new object ids, in order."""
    before = {r[0] for r in sql(server, "SELECT id FROM object")}
    # The answer waits for every thumbnail: an instrumented worker on a busy machine is slow.
    answer = requests.post(server.url + "/upload", timeout=120,
                           files=[("file", (name, content)) for name, content in files]).json()
    assert all(f["success"] for f in answer["files"]), answer
    by_name = {name + "." + ext if ext else name: id_
               for id_, name, ext in sql(server, "SELECT id, name, extension FROM object")
               if id_ not in before}
    return [by_name[name] for name, _ in files]


def get(server, path, **headers):
    return requests.get(server.url + path, headers=headers, timeout=120)


def test_the_content_is_streamed_with_ranges_and_guarding_headers(server):
    content = bytes(range(256)) * 64
    (id_,) = upload(server, ("clip.bin", content))
    whole = get(server, f"/file/{id_}")
    assert whole.status_code == 200 and whole.content == content
    assert whole.headers["X-Content-Type-Options"] == "nosniff"
    assert whole.headers["Content-Security-Policy"] == "sandbox"
    assert "Access-Control-Allow-Origin" not in whole.headers
    size = len(content)
    # Seeking in a video asks for a part; a range past the end is cut to the file.
    for spec, first, last in (("bytes=1000-1999", 1000, 1999), ("bytes=0-", 0, size - 1),
                              ("bytes=16000-99999999", 16000, size - 1), ("bytes=-100", size - 100, size - 1)):
        part = get(server, f"/file/{id_}", Range=spec)
        assert part.status_code == 206, spec
        assert part.content == content[first:last + 1], spec
        assert part.headers["Content-Range"] == f"bytes {first}-{last}/{size}", spec
        assert int(part.headers["Content-Length"]) == last - first + 1, spec
        assert part.headers["Content-Security-Policy"] == "sandbox", spec
    beyond = get(server, f"/file/{id_}", Range=f"bytes={size}-")
    assert beyond.status_code == 416 and beyond.headers["Content-Range"] == f"bytes */{size}"
    for ignored in ("bytes=0-1,5-6", "bytes=9-2", "lines=1-2"):
        assert get(server, f"/file/{id_}", Range=ignored).content == content, ignored
    # A copy of this very content need not come again; one of other content gets it whole.
    etag = whole.headers["ETag"]
    assert get(server, f"/file/{id_}", **{"If-None-Match": etag}).status_code == 304
    assert get(server, f"/file/{id_}", Range="bytes=0-9", **{"If-Range": '"other"'}).status_code == 200
    head = requests.head(server.url + f"/file/{id_}", timeout=10)
    assert head.status_code == 200 and int(head.headers["Content-Length"]) == size
    assert head.content == b"" and head.headers["Accept-Ranges"] == "bytes"


def test_only_the_own_page_is_answered(server):
    (id_,) = upload(server, ("a.txt", b"private words"))
    for path in (f"/file/{id_}", f"/render/{id_}", f"/text/{id_}"):
        assert get(server, path, Host=f"evil.example:{server.port}").status_code == 403, path
        assert get(server, path, Host="attacker.localhost").status_code == 403, path
        refused = get(server, path, Origin="http://evil.example")
        assert refused.status_code == 403 and b"private" not in refused.content, path
    assert get(server, f"/file/{id_}", Origin=server.url).content == b"private words"


def test_pages_of_other_sites_cannot_embed_stored_content(server):
    (id_,) = upload(server, ("dot.png", png(3, 2)))
    for path in (f"/file/{id_}", f"/render/{id_}", f"/thumbs/{id_}.png"):
        # What a browser says of an <img> on another site, or on another port of this machine.
        for site in ("cross-site", "same-site"):
            refused = get(server, path, **{"Sec-Fetch-Site": site})
            assert refused.status_code == 403, (path, site)
            assert b"PNG" not in refused.content, (path, site)
        for site in ("same-origin", "none", None):
            answer = get(server, path, **({"Sec-Fetch-Site": site} if site else {}))
            assert answer.status_code == 200, (path, site)
            assert answer.headers["Cross-Origin-Resource-Policy"] == "same-origin", (path, site)


def test_validators_in_every_form_and_an_empty_file(server):
    content_id, empty_id = upload(server, ("a.txt", b"words"), ("empty.txt", b""))
    etag = get(server, f"/file/{content_id}").headers["ETag"]
    for header in (etag, f"W/{etag}", f'"other", {etag}', f'W/"other",W/{etag}', "*"):
        assert get(server, f"/file/{content_id}", **{"If-None-Match": header}).status_code == 304, header
    for header in ('"other"', 'W/"other"', etag[:-2] + '"'):
        assert get(server, f"/file/{content_id}", **{"If-None-Match": header}).status_code == 200, header
    # The full view asks for the first MiB of a text: an empty one is sent, empty.
    empty = get(server, f"/file/{empty_id}", Range="bytes=0-1048575")
    assert empty.status_code == 200 and empty.content == b""


def test_unknown_deleted_and_misspelt_objects_are_not_found(server):
    kept, trashed = upload(server, ("kept.txt", b"kept"), ("gone.txt", b"gone"))
    link = call(server.port, "object", "CREATE", {"method": "new", "type": "url",
                                                  "object": {"url": "https://example.org/"}})
    assert call(server.port, "object", "UPDATE", {"id": trashed, "trash": True})["result"] == "UPDATED"
    # A trashed object can still be looked at; deleted for good, it is gone.
    assert get(server, f"/file/{trashed}").content == b"gone"
    assert call(server.port, "object", "DELETE", {"id": trashed})["result"] == "DELETED"
    missing = [f"/file/{trashed}", f"/file/{link['payload']['id']}", "/file/999999",
               "/file/18446744073709551616", f"/file/0{kept}", f"/file/{kept}/x", f"/file/{kept}x",
               f"/FILE/{kept}", f"/File/{kept}",
               "/file/", "/file", f"/render/{trashed}", f"/render/0{kept}", f"/RENDER/{kept}",
               f"/text/{trashed}", f"/text/{link['payload']['id']}", "/text/999999"]
    for path in missing:
        answer = get(server, path)
        assert answer.status_code == 404, path
        assert b"gone" not in answer.content and b"kept" not in answer.content, path
    assert get(server, f"/file/{kept}").content == b"kept"


def test_files_that_could_run_script_are_served_as_text_or_a_download(server):
    # Every answer names the file: shown in place, or downloaded when no browser shows it.
    cases = [
        ("page.html", HOSTILE_HTML, "text/plain; charset=utf-8", "inline; filename*=UTF-8''page.html"),
        ("page.htm", HOSTILE_HTML, "text/plain; charset=utf-8", "inline; filename*=UTF-8''page.htm"),
        ("drawing.svg", HOSTILE_SVG, "text/plain; charset=utf-8", "inline; filename*=UTF-8''drawing.svg"),
        ("feed.xml", b'<?xml version="1.0"?><x:script xmlns:x="http://www.w3.org/1999/xhtml">alert(1)</x:script>',
         "text/plain; charset=utf-8", "inline; filename*=UTF-8''feed.xml"),
        ("notes.md", "# Überschrift\n".encode(), "text/plain; charset=utf-8", "inline; filename*=UTF-8''notes.md"),
        ("empty.txt", b"", "text/plain; charset=utf-8", "inline; filename*=UTF-8''empty.txt"),
        # A binary no browser shows: a download under its own name, never a page.
        ("tool.exe", b"MZ\x90\x00\x03\x00\x00\x00" + bytes(200), "application/octet-stream",
         "attachment; filename*=UTF-8''tool.exe"),
        ("weird name ä.bin", bytes(range(256)), "application/octet-stream",
         "attachment; filename*=UTF-8''weird%20name%20%C3%A4.bin"),
        # The content decides, not the name.
        ("picture.txt", png(20, 10), "image/png", "inline; filename*=UTF-8''picture.txt"),
        ("report.pdf", MINIMAL_PDF, "application/pdf", "inline; filename*=UTF-8''report.pdf"),
        ("page.png", HOSTILE_HTML, "text/plain; charset=utf-8", "inline; filename*=UTF-8''page.png"),
    ]
    ids = upload(server, *[(name, content) for name, content, _, _ in cases])
    for id_, (name, content, mime, disposition) in zip(ids, cases):
        answer = get(server, f"/file/{id_}")
        assert answer.status_code == 200, name
        assert answer.content == content, name
        assert answer.headers["Content-Type"] == mime, name
        assert answer.headers.get("Content-Disposition") == disposition, name
        assert answer.headers["X-Content-Type-Options"] == "nosniff", name
        assert answer.headers["Content-Security-Policy"] == "sandbox", name


def test_renderings_and_thumbnails_are_pictures_by_their_content(server):
    svg, text = upload(server, ("drawing.svg", HOSTILE_SVG), ("a.txt", b"words"))
    rendering = get(server, f"/render/{svg}")
    assert rendering.status_code == 200
    assert rendering.headers["Content-Type"] == "image/png"
    assert rendering.content.startswith(b"\x89PNG")
    assert rendering.headers["Content-Security-Policy"] == "sandbox"
    # The rendering stays valid until the content changes.
    again = get(server, f"/render/{svg}", **{"If-None-Match": rendering.headers["ETag"]})
    assert again.status_code == 304 and again.content == b""
    assert get(server, f"/render/{text}").status_code == 404

    # The thumbnail of a drawing keeps the object's name but is served as what it holds.
    thumb = get(server, f"/thumbs/{svg}.svg")
    assert thumb.headers["Content-Type"] == "image/png"
    assert thumb.headers["X-Content-Type-Options"] == "nosniff"
    assert thumb.content.startswith(b"\x89PNG")


def test_a_store_gains_the_thumbnails_it_lacks_after_a_load(server_factory):
    first = server_factory()
    pictures = upload(first, ("a.png", png(40, 20)), ("b.png", png(20, 40)))
    text, other = upload(first, ("c.txt", b"words"), ("d.bin", b"\x00\x01"))
    # Read, as a store of an older version had its texts: the next start's pass makes its page.
    wait_for(lambda: sql(first, "SELECT COUNT(*) FROM textQueue") == [(0,)], what="the text read")
    first.stop()
    thumbs = first.sandbox.home / "stores/main/thumbnails"
    # As a store of an older version has them: no thumbnails yet, and none of texts at all (the
    # text's page may not be drawn yet either).
    made = [f"{id_}.png" for id_ in pictures] + [f"{text}.txt"]
    for name in made:
        (thumbs / name).unlink(missing_ok=True)
    second = server_factory()
    wait_for(lambda: all((thumbs / name).exists() for name in made), what="the thumbnails")
    wait_for(lambda: "3 missing thumbnails made" in second.log(), what="the log line")
    # The text's is a page of its lines, served as the PNG it is.
    assert get(second, f"/thumbs/{text}.txt").headers["Content-Type"] == "image/png"
    assert not (thumbs / f"{other}.bin").exists()


# A PNG's signature and a header that claims no pixels at all.
BROKEN_PNG = (b"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR" + b"\x00" * 8 + b"\x08\x02\x00\x00\x00"
              + b"\x00" * 4)


def claiming_gif(width, height):
    """A GIF of 35 bytes whose one frame claims width × height pixels."""
    import struct
    return (b"GIF89a" + struct.pack("<HH", width, height) + b"\x80\x00\x00" + b"\x00" * 3 + b"\xff" * 3
            + b"\x2c" + struct.pack("<HHHH", 0, 0, width, height) + b"\x00\x02\x02\x4c\x01\x00\x3b")


def test_pictures_that_cannot_be_previewed_are_stored_and_not_tried_again(server_factory):
    first = server_factory()
    bomb, broken, good = upload(first, ("bomb.gif", claiming_gif(65535, 65535)),
                                ("broken.png", BROKEN_PNG), ("good.png", png(40, 20)))
    thumbs = first.sandbox.home / "stores/main/thumbnails"
    assert (thumbs / f"{good}.png").exists()
    assert not (thumbs / f"{bomb}.gif").exists() and not (thumbs / f"{broken}.png").exists()
    # The page shows the placeholder.
    assert get(first, f"/thumbs/{bomb}.gif").content == (first.sandbox.cwd / "www/images/noImage.png").read_bytes()
    too_large = "picture of 65535 × 65535 pixels is too large to decode"
    assert sum("WARNING application: error while decoding of" in l and too_large in l
               for l in first.log().splitlines()) == 1
    assert len(sql(first, "SELECT hash FROM previewFailed")) == 2
    first.stop()

    # The next start makes the thumbnails the store lacks, but not those that failed.
    (thumbs / f"{good}.png").unlink()
    second = server_factory()
    wait_for(lambda: "1 missing thumbnails made" in second.log(), what="the background pass")
    log = second.log()  # both starts write the same log
    assert log.count(too_large) == 1
    assert log.count("error while decoding of") == 2
