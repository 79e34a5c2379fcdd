"""Files stored twice, over the WebSocket protocol."""
from conftest import call
from test_files import upload


def test_the_view_and_the_copies_of_one_object(server):
    same = b"the same bytes"
    a, b, c, other = upload(server, ("a.txt", same), ("b.txt", same), ("c.txt", same),
                            ("other.txt", b"different"))
    assert call(server.port, "object", "UPDATE", {"id": c, "trash": True})["result"] == "UPDATED"
    view = call(server.port, "duplicate", "RETRIEVE", {"limit": 100})
    assert view["result"] == "RETRIEVED"
    assert [o["name"] for o in view["payload"]["objects"]] == ["a", "b"]
    assert view["payload"]["objectCount"] == 2 and view["payload"]["groupCount"] == 1
    copies = call(server.port, "duplicate", "RETRIEVE", {"objectIds": [a]})["payload"]
    assert [(o["name"], o["trashed"]) for o in copies["objects"]] == [("b", False), ("c", True)]
    assert copies["contentGroups"] == [a, a]
    assert call(server.port, "duplicate", "RETRIEVE", {"objectIds": [other]})["payload"]["objects"] == []
