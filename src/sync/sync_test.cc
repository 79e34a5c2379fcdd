/*
 * Checks the exact JSON of the sync answer against a small store, above all the difference between
 * null for a list that was not requested and [] for one without rows.
 */
#include "sync/sync.h"

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/database.h"
#include "testing/testing.h"

namespace vandrel::sync {
namespace {

TEST(Sync, ShapesOfTheAnswer) {
  testing::TempDir dir;
  testing::UseTestStore(dir);
  util::Db db = *app::DbInit();
  // Object 1 has no server and object 2 has two, the second with a NULL date, so both ways of
  // reading a 0 are covered; id 99 does not exist.
  ASSERT_OK(db.ExecScript(
      "INSERT INTO object (id,type,name,extension,size,hash,url,creationDate,changeDate,created,"
      "trashed) VALUES (1,'url','','',0,'','a',1,1,1,0),(2,'url','','',0,'','b',1,1,1,0);"
      "INSERT INTO server VALUES (1,'home','https://home'),(2,'work','https://work');"
      "INSERT INTO objectServer VALUES (2,1,100),(2,2,NULL);"));
  const std::pair<const char*, const char*> cases[] = {
      {R"({"objectIds":[],"servers":false})", R"({"objectsSync":null,"servers":null})"},
      {R"({"objectIds":[1,99]})",
       R"({"objectsSync":[{"id":1,"serverId":0,"syncDate":0}],"servers":null})"},
      {R"({"objectIds":[2],"servers":true,"tagsPopular":true})",
       R"({"objectsSync":[{"id":2,"serverId":1,"syncDate":100},{"id":2,"serverId":2,"syncDate":0}],)"
       R"("servers":[{"id":1,"name":"home","url":"https://home"},{"id":2,"name":"work","url":"https://work"}]})"},
      {R"({"objectIds":[99]})", R"({"objectsSync":[],"servers":null})"},
  };
  for (const auto& [request, answer] : cases) {
    auto got = JsonRetrieve(db, request);
    ASSERT_TRUE(got.has_value()) << request;
    EXPECT_EQ(*got, answer) << request;
  }
  // With the server table emptied, a request for servers must give [], while the omitted objectIds
  // key still gives null.
  ASSERT_OK(db.ExecScript("DELETE FROM objectServer; DELETE FROM server;"));
  EXPECT_EQ(*JsonRetrieve(db, R"({"servers":true})"), R"({"objectsSync":null,"servers":[]})");
}

}  // namespace
}  // namespace vandrel::sync
