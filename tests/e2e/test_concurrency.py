"""Browsers, an import and uploads at the same time: no crash, nothing lost, every failure
answered and logged."""
import hashlib
import json
import os
import random
import sqlite3
import threading
import time

import requests

from conftest import answer_on, server_config
from test_import import wait_for

SECONDS = 12
IMPORTED = 2000


def test_browsers_imports_and_uploads_at_once(server_factory, sandbox):
    config = server_config()
    config["logLevel"] = {context: 1 for context in config["logLevel"]}
    server = server_factory(config)
    inbox = sandbox.work / "import/main"
    hashes = set()
    # The files arrive while everything else runs: written elsewhere, then moved in by folder.
    staging = sandbox.root / "staging"
    for i in range(IMPORTED):
        data = f"file {i} ".encode() * (1 + i % 50)
        folder = staging / f"batch{i // 200}" / ("Red" if i % 3 == 0 else "Blue")
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"f{i}.txt").write_bytes(data)
        hashes.add(hashlib.sha256(data).hexdigest())

    stop = time.time() + SECONDS
    answers = {}      # result -> count
    failures = []     # (request, result)
    errors = []
    lock = threading.Lock()

    def browser(seed):
        rng = random.Random(seed)
        ws = server.ws()
        nr = 0
        try:
            while time.time() < stop:
                nr += 1
                kind = rng.choice(["list", "tags", "create tag", "rename tag", "tag object",
                                   "setting", "link", "settings"])
                request = {
                    "list": ("object", "RETRIEVE", {"limit": 50, "offset": rng.randint(0, 500),
                                                    "orderBy": "filename", "orderDir": "asc"}),
                    "tags": ("tag", "RETRIEVE", {"allTagData": True, "popular": True}),
                    "create tag": ("tag", "CREATE", {"name": f"t{seed}_{nr}"}),
                    "rename tag": ("tag", "UPDATE", {"id": rng.randint(1, 20), "name": f"r{seed}_{nr}"}),
                    "tag object": ("object", "UPDATE", {"id": rng.randint(1, 300), "tagIdsAdd": [1]}),
                    "setting": ("setting", "UPDATE", {"name": "limit", "value": str(rng.randint(50, 200))}),
                    "link": ("object", "CREATE", {"method": "new", "type": "url",
                                                  "object": {"url": f"https://example.org/{seed}/{nr}"}}),
                    "settings": ("setting", "RETRIEVE", {}),
                }[kind]
                ressource, action, payload = request
                ws.send(json.dumps({"transactionNr": nr, "requests": [
                    {"ressource": ressource, "action": action, "payload": payload}]}))
                answer = answer_on(ws)  # news of imports may come between the answers
                assert answer["transactionNr"] == nr
                result = answer["responses"][0]["result"]
                with lock:
                    answers[result] = answers.get(result, 0) + 1
                    if result.endswith("_FAIL"):
                        failures.append((kind, result))
        except Exception as e:  # noqa: BLE001 - any broken answer fails the test below
            errors.append(repr(e))
        finally:
            ws.close()

    uploaded = set()

    def uploader(seed):
        rng = random.Random(seed)
        n = 0
        while time.time() < stop:
            items = []
            for _ in range(rng.randint(1, 5)):
                n += 1
                items.append((f"up{seed}_{n}.bin", os.urandom(rng.choice([100, 20000, 400000]))))
            try:
                answer = requests.post(server.url + "/upload", data={"uploadPath": f"Up{seed}/"},
                                       files=[("file", item) for item in items], timeout=30).json()
            except (requests.RequestException, ValueError) as e:
                errors.append(repr(e))
                continue
            for (name, data), result in zip(items, answer["files"]):
                if result["success"]:
                    uploaded.add(hashlib.sha256(data).hexdigest())
                else:
                    with lock:
                        failures.append(("upload", name))

    threads = [threading.Thread(target=browser, args=(s,)) for s in range(4)]
    threads += [threading.Thread(target=uploader, args=(s,)) for s in (10, 11)]
    for t in threads:
        t.start()
    for batch in sorted(staging.iterdir()):
        batch.rename(inbox / batch.name)
        time.sleep(0.3)
    for t in threads:
        t.join()

    assert errors == []
    assert server.proc.poll() is None
    # Every file dropped is imported, at the latest by a later walk.
    # os.walk passes over folders the import deletes while it looks.
    wait_for(lambda: not any(files for _, _, files in os.walk(inbox)), timeout=120,
             what="an empty import folder")
    with sqlite3.connect(sandbox.home / "stores/main/store.db") as db:
        stored = {h for (h,) in db.execute("SELECT hash FROM object WHERE type = 'file'")}
        assert db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    assert hashes <= stored
    assert uploaded <= stored
    log = server.log()
    aborted = log.count("aborted")
    busy = log.count("database is locked")
    print(f"\nanswers: {answers}\nrequests aborted in the log: {aborted}; "
          f"busy errors in the log: {busy}")
    # Each failure the browsers saw was logged.
    assert aborted >= sum(1 for kind, _ in failures if kind != "upload")
