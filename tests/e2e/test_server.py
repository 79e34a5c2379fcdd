"""The serving process: HTTP routes, the WebSocket protocol, the lock file, store switches and
the clean exit."""
import json
import re
import socket
import sqlite3
import time

import requests
import websocket

from conftest import SOURCE_DIR, server_config
from test_import import wait_for


def get(server, path, **headers):
    return requests.get(server.url + path, headers=headers, timeout=10)


def test_static_files_thumbnails_and_the_placeholder(server):
    index = get(server, "/")
    assert index.status_code == 200
    assert index.headers["Content-Type"].startswith("text/html")
    assert "Last-Modified" in index.headers

    partial = get(server, "/images/noImage.png", Range="bytes=0-7")
    assert partial.status_code == 206
    assert partial.content == b"\x89PNG\r\n\x1a\n"

    placeholder = (server.sandbox.cwd / "www/images/noImage.png").read_bytes()
    thumbs = server.sandbox.home / "stores/main/thumbnails"
    (thumbs / "7.png").write_bytes(b"\x89PNG thumbnail")
    thumb = get(server, "/thumbs/7.png")
    assert thumb.content == b"\x89PNG thumbnail"
    assert thumb.headers["X-Content-Type-Options"] == "nosniff"
    # Besides the page's own policy, which every answer carries: a browser applies both.
    assert "sandbox" in thumb.headers["Content-Security-Policy"].split(", ")
    assert get(server, "/thumbs/8.png").content == placeholder
    # A file there that is no PNG or JPEG is never served as what its name says.
    (thumbs / "9.svg").write_bytes(b'<svg xmlns="http://www.w3.org/2000/svg"><script>1</script></svg>')
    forged = get(server, "/thumbs/9.svg")
    assert forged.content == placeholder and forged.headers["Content-Type"] == "image/png"
    assert "sandbox" in forged.headers["Content-Security-Policy"].split(", ")
    (server.sandbox.home / "stores/main/secret.txt").write_text("secret")
    # The server resolves ".." before routing, so some of these never reach the thumbnails;
    # none may reach a file outside them.
    for path in ("/thumbs/..%2Fsecret.txt", "/thumbs/%2E%2E%2Fsecret.txt",
                 "/thumbs/..%2F..%2Fstores%2Fmain%2Fsecret.txt", "/thumbs/%2e%2e/secret.txt"):
        answer = get(server, path)
        assert answer.content == placeholder or answer.status_code == 404, path
        assert b"secret" not in answer.content, path
    assert get(server, "/no/such/page").status_code == 404


def test_foreign_hosts_and_origins_are_refused(server):
    assert get(server, "/", Host="evil.example").status_code == 403
    assert get(server, "/", Host=f"evil.example:{server.port}").status_code == 403
    assert get(server, "/thumbs/1.png", Host="attacker.localhost").status_code == 403
    assert get(server, "/", Host=f"127.0.0.1:{server.port}").status_code == 200
    assert get(server, "/", Host=f"[::1]:{server.port}").status_code == 200
    for options in ({"origin": "http://evil.example"}, {"host": "evil.example"},
                    {"origin": f"http://localhost:{server.port + 1}"}):
        try:
            server.ws(**options)
            raise AssertionError(f"handshake accepted with {options}")
        except websocket.WebSocketBadStatusException as e:
            assert e.status_code == 403
    ok = server.ws(origin=f"http://localhost:{server.port}")
    ok.close()


def test_envelopes_and_results(server):
    ws = server.ws()
    ws.send("not json")
    assert ws.recv() == "{}"
    ws.send(json.dumps({"transactionNr": 9, "requests": []}))
    assert json.loads(ws.recv()) == {"transactionNr": 9, "responses": None}
    answer = server.request(
        ("setting", "RETRIEVE", {}),
        ("setting", "UPDATE", {"name": "appVersion", "value": "2"}),
        ("Object", "RETRIEVE", {}),
        ("caption", "RETRIEVE", None), nr=-4, ws=ws)
    assert answer["transactionNr"] == -4
    results = [(r["ressource"], r["result"]) for r in answer["responses"]]
    assert results == [("setting", "RETRIEVED"), ("setting", "UPDATE_FAIL"),
                       ("Object", "RETRIEVED"), ("caption", "RETRIEVED")]
    assert answer["responses"][1]["payload"] == {}
    assert answer["responses"][2]["payload"] is None
    assert answer["responses"][0]["payload"]["settings"]["instances"] == ["main"]
    assert answer["responses"][3]["payload"]["captions"]["Tray"]["quit"] == "Quit"
    ws.close()


def test_closed_clients_are_dropped_quietly(server):
    first, second = server.ws(), server.ws()
    first.close()
    # A client that vanishes without a close frame.
    third = server.ws()
    third.sock.shutdown(socket.SHUT_RDWR)
    third.sock.close()
    for _ in range(3):
        assert server.request(("setting", "RETRIEVE", {}), ws=second)["responses"][0]["result"] \
            == "RETRIEVED"
    second.close()
    assert "ERROR" not in server.log()


def test_store_switch_through_a_settings_update(server_factory):
    server = server_factory(server_config(stores=("main", "other")))
    ws = server.ws()
    answer = server.request(
        ("setting", "UPDATE", {"name": "limit", "value": "7"}),
        ("setting", "UPDATE", {"name": "instanceActive", "value": "other"}),
        # Still runs on the previous store's database: the batch's handle was opened before.
        ("setting", "UPDATE", {"name": "limit", "value": "8"}), ws=ws)
    assert [r["result"] for r in answer["responses"]] == ["UPDATED", "UPDATED", "UPDATED"]
    settings = server.request(("setting", "RETRIEVE", {}), ws=ws)["responses"][0]["payload"]["settings"]
    assert settings["instanceActive"] == "other"
    assert settings["limit"] == 100  # the new store's own value
    assert (server.sandbox.home / "stores/other/store.db").exists()

    bad = server.request(("setting", "UPDATE", {"name": "instanceActive", "value": "missing"}), ws=ws)
    assert bad["responses"][0]["result"] == "UPDATE_FAIL"
    assert "ERROR jsonRequest: request SETTING UPDATE aborted, instance 'missing' not found" in server.log()
    # The active store was never unloaded: it answers and its import folder is still watched.
    settings = server.request(("setting", "RETRIEVE", {}), ws=ws)["responses"][0]["payload"]["settings"]
    assert settings["instanceActive"] == "other"
    (server.sandbox.work / "import/other/dropped.txt").write_text("dropped after the refusal")
    ws.close()
    wait_for(lambda: server.request(("object", "RETRIEVE", {"limit": 10}))
             ["responses"][0]["payload"]["objects"], what="the dropped file")


def test_retrieval_follows_store_switches(server_factory):
    """Each store is answered from what it holds: the index of the store before a switch never
    answers for the next, and each store's own index is built again when it is loaded."""
    server = server_factory(server_config(stores=("main", "other")))
    ws = server.ws()

    def call(*requests):
        return server.request(*requests, ws=ws)["responses"]

    def create(count):
        made = call(*[("object", "CREATE", {"method": "new", "type": "url",
                                             "object": {"url": f"http://example.invalid/{i}"}})
                      for i in range(count)])
        return [r["payload"]["id"] for r in made]

    def listed():
        answer = call(("object", "RETRIEVE", {"limit": 0}))[0]
        assert answer["result"] == "RETRIEVED"
        return [o["id"] for o in answer["payload"]["objects"]]

    def switch(store):
        assert call(("setting", "UPDATE",
                     {"name": "instanceActive", "value": store}))[0]["result"] == "UPDATED"

    def ready(builds):
        deadline = time.time() + 60
        while server.log().count("retrieval index ready") < builds:
            assert time.time() < deadline, "the retrieval index was not built"
            time.sleep(0.05)

    ready(1)
    in_main = create(3)
    assert listed() == in_main
    switch("other")
    assert listed() == []
    ready(2)
    in_other = create(2)
    assert listed() == in_other
    switch("main")
    assert listed() == in_main
    ready(3)
    assert listed() == in_main
    ws.close()


def test_port_zero_and_a_busy_configured_port(server_factory, sandbox):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    taken = busy.getsockname()[1]
    server = server_factory(server_config(web_port=taken))
    assert server.port != taken
    assert get(server, "/").status_code == 200
    log = server.log()
    assert ("WARNING application: failed to register listener on defined port, will attempt to get "
            "a port from the OS") in log
    assert f"INFO webServer: starting on port {server.port}" in log
    busy.close()


def test_lock_file_and_a_second_start(server, sandbox):
    # The first start opened the browser on its own port (openOnStart is 1).
    assert sandbox.wait_opened(1) == [server.url]
    second = sandbox.run(DISPLAY=":97")
    assert second.returncode == 0
    assert "INFO application: already running, opening URL then quit" in second.stdout
    assert sandbox.wait_opened(2) == [server.url, server.url]
    assert (sandbox.work / "application.lock").read_text() == str(server.port)
    assert get(server, "/").status_code == 200


def test_a_second_start_leaves_the_running_processs_log_alone(server, sandbox):
    log = sandbox.work / "application.log"
    with open(log, "ab") as f:
        f.write(b"x" * (10485760 - log.stat().st_size + 1))
    second = sandbox.run(DISPLAY=":97")
    assert second.returncode == 0
    assert not (sandbox.work / "application.log.1").exists()
    bad = server.request(("object", "RETRIEVE", "not an object"))["responses"][0]
    assert bad["result"] == "RETRIEVE_FAIL"
    tail = log.read_bytes()[10485760:].decode()
    assert "INFO application: already running, opening URL then quit" in tail
    assert "ERROR jsonRequest: request OBJECT RETRIEVE aborted" in tail


def test_sigterm_ends_through_the_clean_exit(server):
    ws = server.ws()
    assert server.stop() == 0
    log = server.log()
    assert log.endswith("INFO application: ### Vandrel environment unloaded, stopping now ###\n\n")
    for line in ("INFO application: # unloading active instance", "INFO webServer: stopping"):
        assert line in log
    # The lock file stays, closed, with the last port; the next start removes it.
    assert (server.sandbox.work / "application.lock").read_text() == str(server.port)
    ws.close()


def test_unknown_store_fails_the_start_with_a_non_zero_code(server_factory):
    server = server_factory(args=("-instance", "nowhere"), expect_port=False)
    assert server.proc.wait(timeout=20) == 1
    assert ("FATAL ERROR application: could not start server backend, instance 'nowhere' not found"
            in server.output())


def test_a_store_of_plain_tables_gets_its_indexes_and_name_search_at_load(server_factory, sandbox):
    # The tables alone, as another installation may have made them: no indexes, no name search,
    # and an objectTag without a key that holds a pair twice.
    schema = (SOURCE_DIR / "templates/schema.sql").read_text()
    schema = re.sub(r"CREATE TABLE objectTag \(.*?\) WITHOUT ROWID;",
                    "CREATE TABLE objectTag (objectId INTEGER, tagId INTEGER);", schema, flags=re.S)
    store = sandbox.home / "stores/main"
    store.mkdir(parents=True)
    with sqlite3.connect(store / "store.db") as db:
        db.executescript(schema + (SOURCE_DIR / "templates/settings.sql").read_text())
        db.executescript("""
            INSERT INTO tag VALUES (3, 'work'), (9, 'trip');
            INSERT INTO object VALUES (5,'file','Report','pdf',1,'h','',1,1,0,0),
                                      (12,'file','Holiday','jpg',1,'h','',2,2,0,0);
            INSERT INTO objectEvent VALUES (5,1,'CREATED',1), (12,1,'CREATED',2);
            INSERT INTO objectTag VALUES (5,3), (5,3), (12,9), (12,3);""")
    added = "INFO application: indexes the store lacked were added: objectTag_objectId_tagId, "
    for start in range(2):
        server = server_factory()
        found = server.request(("object", "RETRIEVE", {"filename": "epor", "limit": 10}),
                               ("object", "RETRIEVE", {"tagIdsAnd": [3], "limit": 10}),
                               ("duplicate", "RETRIEVE", {"limit": 10}))["responses"]
        assert [r["result"] for r in found] == ["RETRIEVED"] * 3
        # Both objects hold the same content, which the store never recorded as held twice.
        assert [o["id"] for o in found[2]["payload"]["objects"]] == [5, 12]
        assert [(o["id"], o["tagIds"]) for o in found[0]["payload"]["objects"]] == [(5, [3])]
        assert [o["id"] for o in found[1]["payload"]["objects"]] == [5, 12]
        assert found[1]["payload"]["tagsAvailable"] == [{"id": 9, "count": 1}]
        assert server.stop() == 0
        assert server.log().count(added) == 1, start


def test_a_first_load_that_fails_late_ends_with_its_exit_code(server_factory, sandbox):
    # The store's language has no caption file: the load fails after the watcher started.
    store = sandbox.home / "stores/main"
    store.mkdir(parents=True)
    with sqlite3.connect(store / "store.db") as db:
        db.executescript((SOURCE_DIR / "templates/schema.sql").read_text() +
                         (SOURCE_DIR / "templates/settings.sql").read_text() +
                         "UPDATE setting SET value = 'klingon' WHERE name = 'language';")
    server = server_factory(expect_port=False)
    assert server.proc.wait(timeout=20) == 1
    output = server.output()
    failed = output.index("FATAL ERROR application: could not start server backend")
    assert "INFO fileSystemWatcher: stopping" in output[failed:]
