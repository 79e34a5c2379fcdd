/*
 * Checks both answers of JsonRetrieveDuplicates against a small fixed set of objects: without ids
 * it gives pages of the contents held twice outside the trash, with ids the copies of those
 * objects. The rows are inserted with plain SQL, so hashes are single letters and no content files
 * are needed. The last test changes these rows step by step and compares the table contentTwice,
 * on which the paged view rests, with a fresh grouping of the object table.
 */
#include <gtest/gtest.h>

#include "app/database.h"
#include "object/object.h"
#include "testing/testing.h"
#include "util/json.h"

namespace vandrel::object {
namespace {

using util::Json;

class DuplicatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestStore(dir_);
    db_.emplace(*app::DbInit());
    // Contents: A three times (one in the trash), B twice, C once, D once outside the trash
    // and once in it; two links, whose empty hashes are no content.
    std::string sql;
    // Only the first element names std::tuple; the type of the list is deduced from it, which lets
    // the others be plain braces.
    for (auto [id, hash, size, trashed] : {std::tuple{1, "A", 10, 0},
                                           {2, "A", 10, 0},
                                           {3, "A", 10, 1},
                                           {4, "B", 50, 0},
                                           {5, "B", 50, 0},
                                           {6, "C", 5, 0},
                                           {9, "D", 20, 0},
                                           {10, "D", 20, 1}}) {
      sql +=
          "INSERT INTO object (id,type,name,extension,size,hash,url,creationDate,changeDate,"
          "created,trashed) VALUES (" +
          std::to_string(id) + ",'file','f" + std::to_string(id) + "','jpg'," +
          std::to_string(size) + ",'" + hash + "','',1,1,0," + std::to_string(trashed) + ");";
    }
    // The two links share the same empty hash, so a query that forgot to check the type would
    // report them as copies. The tag goes to object 5, which the view lists second.
    sql +=
        "INSERT INTO object (id,type,name,extension,size,hash,url,creationDate,changeDate,created,"
        "trashed) VALUES (7,'url','','',0,'','https://a',1,1,0,0), "
        "(8,'url','','',0,'','https://b',1,1,0,0);"
        "INSERT INTO tag (id,name) VALUES (1,'holiday');"
        "INSERT INTO objectTag VALUES (5,1);";
    ASSERT_OK(db_->ExecScript(sql));
  }
  Json Duplicates(const std::string& payload) {
    auto answer = JsonRetrieveDuplicates(*db_, payload);
    EXPECT_TRUE(answer.has_value()) << payload;
    return answer ? *util::ParseJson(*answer) : Json();
  }
  // Keeps the order of the answer, so comparing these ids also checks the sorting.
  static std::vector<uint64_t> Ids(const Json& answer) {
    std::vector<uint64_t> ids;
    for (const auto& o : answer["objects"]) ids.push_back(o["id"].get<uint64_t>());
    return ids;
  }
  testing::TempDir dir_;
  std::optional<util::Db> db_;
};

// B (size 50) comes before A (size 10), giving 4, 5, 1, 2. Object 3 is in the trash, and D has
// only one object outside it. Group numbers count over the whole view: the page at offset 3 holds
// just object 2, still in group 2.
TEST_F(DuplicatesTest, TheViewListsContentsHeldTwiceOutsideTheTrashLargestFirst) {
  struct Case {
    const char* payload;
    std::vector<uint64_t> ids, groups;
  } cases[] = {
      {R"({"limit":100})", {4, 5, 1, 2}, {1, 1, 2, 2}},
      {R"({})", {4, 5, 1, 2}, {1, 1, 2, 2}},  // no limit
      {R"({"limit":3,"offset":3})", {2}, {2}},
      {R"({"limit":3,"offset":10})", {}, {}},
  };
  for (const auto& c : cases) {
    Json answer = Duplicates(c.payload);
    EXPECT_EQ(Ids(answer), c.ids) << c.payload;
    EXPECT_EQ(answer["contentGroups"].get<std::vector<uint64_t>>(), c.groups) << c.payload;
    // The counts are of the whole view, whatever the page.
    EXPECT_EQ(answer["objectCount"], 4) << c.payload;
    EXPECT_EQ(answer["groupCount"], 2) << c.payload;
  }
  Json first = Duplicates(R"({"limit":1})")["objects"][0];
  EXPECT_EQ(first["name"], "f4");
  EXPECT_EQ(first["tagIds"], Json::array());
  EXPECT_EQ(Duplicates(R"({"limit":2})")["objects"][1]["tagIds"], Json::array({1}));
}

// Here contentGroups holds the id of the object that was copied, not a group number. For ids 4 and
// 1 the rows are sorted by that id: 2 and 3 copy 1, then 5 copies 4. A link, a content held once
// and an unknown id give an empty answer, not an error.
TEST_F(DuplicatesTest, TheCopiesOfObjectsIncludeTrashedOnesAndNeverLinks) {
  struct Case {
    const char* payload;
    std::vector<uint64_t> ids, copied;
  } cases[] = {
      {R"({"objectIds":[1]})", {2, 3}, {1, 1}},
      {R"({"objectIds":[10]})", {9}, {10}},
      {R"({"objectIds":[6]})", {}, {}},
      {R"({"objectIds":[7]})", {}, {}},
      {R"({"objectIds":[4,1]})", {2, 3, 5}, {1, 1, 4}},
      {R"({"objectIds":[99]})", {}, {}},
  };
  for (const auto& c : cases) {
    Json answer = Duplicates(c.payload);
    EXPECT_EQ(Ids(answer), c.ids) << c.payload;
    EXPECT_EQ(answer["contentGroups"].get<std::vector<uint64_t>>(), c.copied) << c.payload;
    EXPECT_EQ(answer["objectCount"], c.ids.size()) << c.payload;
  }
}

TEST_F(DuplicatesTest, TheContentsHeldTwiceFollowEveryChange) {
  // The view reads the kept set instead of the whole hash index; after each change it must be
  // exactly what grouping every file object gives.
  auto kept = [&] {
    // group_concat gives NULL when there are no rows, hence IFNULL. A failed query returns its
    // message, which then shows up in the failed comparison.
    auto row = db_->QueryRow("SELECT IFNULL(group_concat(hash), '') FROM "
                             "( SELECT hash FROM contentTwice ORDER BY hash )");
    return row ? row->Text(0) : row.error().message;
  };
  auto grouped = [&] {
    auto row = db_->QueryRow(
        "SELECT IFNULL(group_concat(hash), '') FROM ( SELECT hash FROM object WHERE type = "
        "'file' GROUP BY hash HAVING COUNT(*) > 1 ORDER BY hash )");
    return row ? row->Text(0) : row.error().message;
  };
  // The steps build on each other. D counts at first although one of its two objects is in the
  // trash, since the kept set ignores the trash. Moving object 9 from D to C leaves D held once
  // and C twice.
  struct Step {
    const char* sql;
    const char* twice;
  } steps[] = {
      {"", "A,B,D"},
      {"DELETE FROM object WHERE id = 4", "A,D"},
      {"UPDATE object SET hash = 'C' WHERE id = 9", "A,C"},
      {"INSERT INTO object (id,type,name,extension,size,hash,url,creationDate,changeDate,created,"
       "trashed) VALUES (11,'file','f11','jpg',50,'B','',1,1,0,0)",
       "A,B,C"},
      {"UPDATE object SET type = 'url', hash = '' WHERE id = 11", "A,C"},
      {"DELETE FROM object WHERE id IN (1, 2)", "C"},
  };
  for (const auto& step : steps) {
    // The first step has no statement and checks the set as the fixture's inserts left it.
    if (*step.sql != '\0') ASSERT_OK(db_->Exec(step.sql));
    EXPECT_EQ(kept(), step.twice) << step.sql;
    EXPECT_EQ(kept(), grouped()) << step.sql;
  }
  Json answer = Duplicates(R"({"limit":10})");
  // Objects 9 and 6 now share hash C but keep their sizes of 20 and 5.
  EXPECT_EQ(Ids(answer), (std::vector<uint64_t>{9, 6}));  // the larger first
}

}  // namespace
}  // namespace vandrel::object
