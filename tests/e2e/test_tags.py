"""Tag requests over the WebSocket protocol, on a store whose objects are written directly."""
import json
import sqlite3

import pytest


class Tags:
    def __init__(self, server):
        self.server = server
        self.ws = server.ws()
        self.db_path = server.sandbox.home / "stores/main/store.db"

    def call(self, action, payload):
        response = self.server.request(("tag", action, payload), ws=self.ws)["responses"][0]
        return response["result"], response["payload"]

    def create(self, name):
        result, payload = self.call("CREATE", {"name": name})
        assert result == "CREATED", name
        return payload["id"]

    def names(self):
        return {t["id"]: t["name"] for t in self.call("RETRIEVE", {"allTagData": True})[1]["tagData"]}

    def sql(self, statement, *args):
        with sqlite3.connect(self.db_path) as db:
            return db.execute(statement, args).fetchall()

    def add_object(self, *tag_ids):
        with sqlite3.connect(self.db_path) as db:
            cur = db.execute("INSERT INTO object (type,name,extension,size,hash,url,creationDate,"
                             "changeDate,created,trashed) VALUES ('url','','',0,'','http://x',0,0,1,0)")
            for t in tag_ids:
                db.execute("INSERT INTO objectTag VALUES (?,?)", (cur.lastrowid, t))
            return cur.lastrowid

    def tags_of(self, object_id):
        return sorted(r[0] for r in self.sql("SELECT tagId FROM objectTag WHERE objectId=?", object_id))


@pytest.fixture
def tags(server):
    t = Tags(server)
    yield t
    t.ws.close()


def test_retrieve_null_versus_empty(server, tags):
    tags.ws.send(json.dumps({"transactionNr": 7, "requests": [
        {"ressource": "tag", "action": "RETRIEVE", "payload": {"allTagData": True}}]}))
    assert tags.ws.recv() == ('{"transactionNr":7,"responses":[{"ressource":"tag","result":"RETRIEVED",'
                              '"payload":{"tagData":[],"tagIds":null}}]}')
    assert tags.call("RETRIEVE", {}) == ("RETRIEVED", {"tagData": None, "tagIds": None})
    assert tags.call("RETRIEVE", {"popular": True}) == ("RETRIEVED", {"tagData": None, "tagIds": []})
    assert "TAG RETREVE" in server.log()


def test_create_and_delete(tags):
    mine = tags.create("my tag")
    blanks = tags.create("   ")
    assert tags.names() == {mine: "my_tag", blanks: "___"}
    assert tags.call("CREATE", {"name": "My_Tag"}) == ("CREATE_FAIL", {})
    assert tags.call("CREATE", {"name": ""}) == ("CREATE_FAIL", {})
    assert "ERROR jsonRequest: request TAG CREATE aborted, tag 'My_Tag' already exists" in \
        tags.server.log()

    obj = tags.add_object(mine)
    tags.call("UPDATE", {"tagIdsSelect": [mine]})
    assert tags.call("DELETE", {"id": mine}) == ("DELETED", {})
    assert tags.call("DELETE", {"id": 999}) == ("DELETED", {})
    assert tags.names() == {blanks: "___"}
    assert tags.tags_of(obj) == []
    assert tags.sql("SELECT COUNT(*) FROM tagPopular") == [(0,)]


def test_rename(tags):
    foo, bar = tags.create("foo"), tags.create("bar")
    assert tags.call("UPDATE", {"id": foo, "name": "Foo"})[0] == "UPDATED"
    assert tags.call("UPDATE", {"id": foo, "name": "BAR"})[0] == "UPDATE_FAIL"
    assert tags.call("UPDATE", {"id": bar, "name": "with blank"})[0] == "UPDATED"
    assert tags.names() == {foo: "Foo", bar: "with blank"}
    assert tags.call("UPDATE", {"id": 999, "name": "x"})[0] == "UPDATE_FAIL"


def test_merge(tags):
    one, two, three = tags.create("one"), tags.create("two"), tags.create("three")
    a = tags.add_object(two, three)
    b = tags.add_object(one, two)
    tags.call("UPDATE", {"tagIdsSelect": [two, three]})

    # Refused as a whole: a merge into itself would delete the target.
    assert tags.call("UPDATE", {"id": one, "tagIdsMerge": [two, one]})[0] == "UPDATE_FAIL"
    assert tags.tags_of(a) == [two, three]

    assert tags.call("UPDATE", {"id": one, "tagIdsMerge": [two, three, 999]})[0] == "UPDATED"
    assert tags.tags_of(a) == [one]
    assert tags.tags_of(b) == [one]
    assert tags.names() == {one: "one"}
    assert tags.sql("SELECT COUNT(*) FROM tagPopular") == [(0,)]


def test_split(tags):
    five, upper_a = tags.create("five"), tags.create("A")
    x = tags.add_object(five)
    y = tags.add_object(five, upper_a)
    # "a" exists as "A": nothing is created and the split tag stays.
    assert tags.call("UPDATE", {"id": five, "tagNamesSplitTo": ["b", "a"]})[0] == "UPDATE_FAIL"
    assert tags.names() == {five: "five", upper_a: "A"}
    # Splitting and renaming the same tag is refused.
    assert tags.call("UPDATE", {"id": five, "name": "n", "tagNamesSplitTo": ["b"]})[0] == "UPDATE_FAIL"

    assert tags.call("UPDATE", {"id": five, "tagNamesSplitTo": ["b c", "d"]})[0] == "UPDATED"
    names = tags.names()
    by_name = {v: k for k, v in names.items()}
    assert set(names.values()) == {"A", "b_c", "d"}
    assert tags.tags_of(x) == sorted([by_name["b_c"], by_name["d"]])
    assert tags.tags_of(y) == sorted([upper_a, by_name["b_c"], by_name["d"]])


def test_selection_and_popular(tags):
    first, second = tags.create("first"), tags.create("second")
    # With id 0 only selections count; the name and merge list are ignored.
    assert tags.call("UPDATE", {"id": 0, "name": "ignored", "tagIdsMerge": [first],
                                "tagIdsSelect": [second, first]})[0] == "UPDATED"
    assert tags.call("UPDATE", {"tagIdsSelect": [second]})[0] == "UPDATED"
    assert tags.names() == {first: "first", second: "second"}
    assert tags.call("UPDATE", {"tagIdsSelect": [first, first]})[0] == "UPDATE_FAIL"
    assert tags.call("UPDATE", {"tagIdsSelect": [first, 999]})[0] == "UPDATE_FAIL"
    assert tags.call("RETRIEVE", {"popular": True})[1]["tagIds"] == [second, first]


def test_unused_tags_are_removed_at_the_next_store_load(server_factory, sandbox):
    first = server_factory()
    tags = Tags(first)
    kept, dropped = tags.create("kept"), tags.create("dropped")
    tags.add_object(kept)
    tags.ws.close()
    first.stop()

    second = server_factory()
    assert "INFO application: deleting tag 'dropped' during clean up due to non existing references" \
        in second.log()
    tags = Tags(second)
    assert tags.names() == {kept: "kept"}
    tags.ws.close()


def test_counts_of_every_tag_only_when_asked(tags):
    a, b, c = tags.create("a"), tags.create("b"), tags.create("c")
    tags.add_object(a)
    tags.add_object(a, b)
    result, answer = tags.call("RETRIEVE", {"allTagData": True, "tagCounts": True})
    assert result == "RETRIEVED"
    assert list(answer) == ["tagData", "tagIds", "tagCounts"]
    assert answer["tagCounts"] == [{"id": a, "count": 2}, {"id": b, "count": 1}, {"id": c, "count": 0}]
    # Without the key the answer keeps its two keys.
    assert list(tags.call("RETRIEVE", {"allTagData": True})[1]) == ["tagData", "tagIds"]
