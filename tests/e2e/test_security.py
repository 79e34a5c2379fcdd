"""What a page of another site, a hostile name or a planted link can and cannot do."""
import base64
import os
import socket
import sqlite3
import stat
import time

import requests
import websocket

from test_import import wait_for


def upload(server, files, headers=None):
    return requests.post(server.url + "/upload", files=files, headers=headers or {}, timeout=10)


def objects(server):
    with sqlite3.connect(server.sandbox.home / "stores/main/store.db") as db:
        return db.execute("SELECT id, type, name, extension, url FROM object ORDER BY id").fetchall()


def call(server, ressource, action, payload):
    return server.request((ressource, action, payload))["responses"][0]


def test_every_route_refuses_foreign_hosts_and_acting_routes_foreign_origins(server):
    foreign_host = {"Host": f"evil.example:{server.port}"}
    foreign_origin = {"Origin": "http://evil.example"}
    for path in ("/", "/thumbs/1.jpg"):
        assert requests.get(server.url + path, headers=foreign_host, timeout=10).status_code == 403
        # Reading is harmless from the own origin only: no page elsewhere is let in.
        answer = requests.get(server.url + path, headers=foreign_origin, timeout=10)
        assert "Access-Control-Allow-Origin" not in answer.headers
    for headers, options in ((foreign_host, {"host": foreign_host["Host"]}),
                             (foreign_origin, {"origin": foreign_origin["Origin"]})):
        assert upload(server, [("file", ("a.txt", b"a"))], headers).status_code == 403
        try:
            server.ws(**options)
            raise AssertionError(f"handshake accepted with {options}")
        except websocket.WebSocketBadStatusException as e:
            assert e.status_code == 403
    assert objects(server) == []
    assert upload(server, [("file", ("a.txt", b"a"))], {"Origin": server.url}).status_code == 200


def test_no_other_site_may_frame_the_page(server):
    for path in ("/", "/index.html"):
        answer = requests.get(server.url + path, timeout=10)
        assert answer.status_code == 200, path
        policy = answer.headers["Content-Security-Policy"]
        for directive in ("frame-ancestors 'none'", "script-src 'self'", "connect-src 'self'"):
            assert directive in policy, (path, policy)
        assert answer.headers["X-Frame-Options"] == "DENY", path


def handshake_status(server, path, origin):
    """The first line of the answer to a WebSocket handshake sent byte for byte as given."""
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [f"GET {path} HTTP/1.1", f"Host: localhost:{server.port}", "Upgrade: websocket",
             "Connection: Upgrade", f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    if origin:
        lines.append(f"Origin: {origin}")
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        answer = b""
        while b"\r\n" not in answer:
            chunk = sock.recv(1024)
            if not chunk:
                break
            answer += chunk
    return answer.split(b"\r\n", 1)[0].decode(errors="replace")


def test_the_websocket_answers_its_own_pages_at_exactly_its_path(server):
    own = server.url
    for path in ("/ws", "/ws/", "/ws/x", "/WS", "/Ws", "/ws%2F", "/ws?x=1", "//ws", "/ws/.",
                 "/ws/..", "/x/../ws", "/upload", "/thumbs/ws"):
        for origin in (None, own, "http://evil.example", "null"):
            status = handshake_status(server, path, origin)
            allowed = path in ("/ws", "/ws?x=1") and origin in (None, own)
            assert status.startswith("HTTP/1.1 101 ") == allowed, (path, origin, status)
    ws = websocket.create_connection(f"ws://localhost:{server.port}/ws?x=1", origin=own, timeout=10)
    try:
        assert server.request(("setting", "RETRIEVE", {}), ws=ws)["responses"][0]["result"] == "RETRIEVED"
    finally:
        ws.close()


def test_uploads_are_taken_at_exactly_their_path_from_their_own_pages(server):
    for path in ("/upload/", "/UPLOAD", "/upload/x", "//upload"):
        for origin in (None, "http://evil.example"):
            headers = {"Origin": origin} if origin else {}
            answer = requests.post(server.url + path, files=[("file", ("a.txt", b"a"))],
                                   headers=headers, timeout=10)
            assert answer.status_code in (403, 404), (path, origin, answer.status_code)
    assert requests.get(server.url + "/upload", timeout=10).status_code == 405
    assert objects(server) == []


def test_hostile_upload_names_and_paths_stay_inside(server, sandbox):
    files = []
    for name, path in (("../../../../escape1.txt", "../../../../escape1.txt"),
                       ("/tmp/escape2.txt", "/tmp/escape2.txt"),
                       ("ok.txt", "../../escape3/ok.txt"),
                       ("good.txt", "Trips/good.txt")):
        files += [("uploadPath", (None, path)), ("file", (name, name.encode()))]
    answer = upload(server, files).json()
    # A file's own name never carries folders; a path that leaves its folder is refused whole.
    assert [f["success"] for f in answer["files"]] == [False, False, False, True]
    assert [(name, ext) for _, _, name, ext, _ in objects(server)] == [("good", "txt")]
    for escaped in (sandbox.root / "escape1.txt", sandbox.home / "escape1.txt", sandbox.root / "escape3"):
        assert not escaped.exists()
    assert not any((sandbox.work / "temp/main").iterdir())


def test_export_names_stay_in_the_export_folder(server, sandbox):
    assert upload(server, [("file", ("plain.txt", b"plain"))]).json()["files"][0]["success"]
    id_ = objects(server)[0][0]
    next_opened = sandbox.open_counter()
    for name in ("../../../../escaped", "/etc/escaped", "-rf --help"):
        assert call(server, "object", "OPEN", {"Objects": [{"id": id_, "name": name}]})["result"] == "OPENED"
        opened = next_opened()
        assert opened.startswith(str(sandbox.work / "export/main") + "/"), opened
        assert ".." not in opened.split("/")
    assert not (sandbox.root / "escaped.txt").exists()


def test_a_link_that_looks_like_an_option_is_not_read_as_one(server, sandbox):
    answer = call(server, "object", "CREATE", {"method": "new", "type": "url", "object": {"url": "--help"}})
    next_opened = sandbox.open_counter()
    assert call(server, "object", "OPEN", {"Objects": [{"id": answer["payload"]["id"], "name": ""}]})["result"] == "OPENED"
    assert next_opened() == "./--help"


def test_links_planted_in_the_import_folder_are_not_followed(server, sandbox):
    secret_dir = sandbox.root / "private"
    secret_dir.mkdir()
    (secret_dir / "diary.txt").write_text("dear diary")
    inbox = sandbox.work / "import/main"
    (inbox / "to-dir").symlink_to(secret_dir)
    (inbox / "to-file.txt").symlink_to(secret_dir / "diary.txt")
    (inbox / "real.txt").write_text("real")
    wait_for(lambda: [o[2] for o in objects(server)] == ["real"], what="the one real file")
    time.sleep(3)  # a later walk would find the links too
    assert [o[2] for o in objects(server)] == ["real"]
    assert (secret_dir / "diary.txt").read_text() == "dear diary"
    assert (inbox / "to-dir").is_symlink() and (inbox / "to-file.txt").is_symlink()


def test_what_vandrel_creates_is_private(server, sandbox):
    (sandbox.work / "import/main/mine.txt").write_text("mine")
    os.chmod(sandbox.work / "import/main/mine.txt", 0o644)
    assert upload(server, [("file", ("up.txt", b"up"))]).json()["files"][0]["success"]
    wait_for(lambda: len(objects(server)) == 2, what="both objects")
    assert call(server, "object", "OPEN", {"Objects": [{"id": 1, "name": "x"}]})["result"] == "OPENED"
    # The test made the work folder and wrote the configuration; the rest is Vandrel's.
    ours = {sandbox.work, sandbox.work / "config.json"}
    open_to_others = []
    for root in (sandbox.work, sandbox.home / "stores"):
        for dirpath, dirnames, filenames in os.walk(root):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                mode = os.lstat(path).st_mode
                if path not in map(str, ours) and not stat.S_ISLNK(mode) and mode & 0o077:
                    open_to_others.append(f"{path} {oct(mode & 0o777)}")
    assert open_to_others == []
