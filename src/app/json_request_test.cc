/*
 * Drives a sample handler built on JsonRequest through one success and several kinds of bad input,
 * then checks its answers, the rows that were committed and the log lines. Handler and test work
 * on the store that the fixture sets up in a temporary folder. All five calls share one Db, so
 * each call also shows that the one before it left the connection usable.
 */
#include "app/json_request.h"

#include <gtest/gtest.h>

#include "app/database.h"
#include "testing/testing.h"
#include "util/log.h"

namespace vandrel::app {
namespace {

class JsonRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseTestStore(dir_); }
  // Log thresholds outlive a test, so the ones Frame sets are put back here.
  void TearDown() override { util::SetLogThresholds(util::DefaultLogLevels()); }
  int64_t CountTags() {
    util::Db db = *DbInit();
    return db.QueryRow("SELECT COUNT(*) FROM tag")->Int64(0);
  }
  testing::TempDir dir_;
};

// A handler in the shape every resource handler has.
struct AddTagRequest {
  std::string name;
  VANDREL_JSON_FIELDS(AddTagRequest, name)
};
struct AddTagResponse {
  int64_t id = 0;
  VANDREL_JSON_FIELDS(AddTagResponse, id)
};
HandlerResult AddTagHandler(util::Db& db, std::string_view payload) {
  JsonRequest r;
  AddTagRequest req;
  if (auto st = r.Start(db, "TAG CREATE", payload, req); !st) return r.Abort(st.error());
  if (auto st = r.tx().Exec("INSERT INTO tag (name) VALUES (?)", req.name); !st) {
    return r.Abort(st.error());
  }
  // The argument is evaluated first, so the id is read before Finish ends the request.
  return r.Finish(AddTagResponse{r.tx().LastInsertId()});
}

TEST_F(JsonRequestTest, Frame) {
  util::SetLogThresholds({{"jsonRequest", 3}});
  util::Db db = *DbInit();
  ::testing::internal::CaptureStdout();
  auto ok = AddTagHandler(db, R"({"name":"x"})");
  auto bad_json = AddTagHandler(db, "{nope");
  auto missing = AddTagHandler(db, "");
  auto null = AddTagHandler(db, "null");                // decodes into the zero record: name ""
  auto failing = AddTagHandler(db, R"({"name":"x"})");  // UNIQUE constraint
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, R"({"id":1})");
  EXPECT_FALSE(bad_json.has_value());
  EXPECT_FALSE(missing.has_value());
  EXPECT_TRUE(null.has_value());
  EXPECT_FALSE(failing.has_value());
  // The rows are "x" and the empty name from "null"; the second "x" hit the UNIQUE constraint and
  // added nothing.
  EXPECT_EQ(CountTags(), 2);
  EXPECT_NE(
      out.find(
          "INFO jsonRequest: starting 'TAG CREATE'\nINFO jsonRequest: finished 'TAG CREATE'\n"),
      std::string::npos);
  EXPECT_NE(out.find("ERROR jsonRequest: request TAG CREATE aborted, invalid JSON"),
            std::string::npos);
  EXPECT_NE(out.find("ERROR jsonRequest: request TAG CREATE aborted, UNIQUE constraint failed"),
            std::string::npos);
}

}  // namespace
}  // namespace vandrel::app
