/*
 * Compares the text and parameters that QueryBuilder produces with expected statements. Example
 * supplies a filled builder that tests assemble as it is or change first. The failure cases also
 * read standard output and exitChan, because an unregistered placeholder is logged as a fatal
 * error.
 */
#include "util/query_builder.h"

#include <gtest/gtest.h>

#include "util/quit_queue.h"

namespace vandrel::util {
namespace {

// Just the second WHERE term has a placeholder, so one "?" and one bound value are expected.
QueryBuilder Example() {
  QueryBuilder b;
  b.AddList("SELECT", {"o.id", "o.name"});
  b.Set("FROM", std::string("object AS o"));
  b.Add("WHERE", "o.created = 1");
  b.Add("WHERE", "o.name LIKE {FILENAME}");
  b.AddPara("{FILENAME}", std::string("%abc%"));
  b.Add("ORDER", "o.size DESC");
  b.Set("LIMIT", 20);
  b.Set("OFFSET", 40);
  return b;
}

TEST(QueryBuilder, AssemblesTheStatementLineByLine) {
  QueryBuilder b = Example();
  EXPECT_EQ(*b.GetQuery(),
            "SELECT o.id, o.name\n"
            "FROM object AS o\n"
            "WHERE o.created = 1\n"
            "AND o.name LIKE ?\n"
            "ORDER BY o.size DESC\n"
            "LIMIT 20 OFFSET 40\n");
  ASSERT_EQ(b.GetParaValues().size(), 1u);
  EXPECT_EQ(std::get<std::string>(b.GetParaValues()[0]), "%abc%");
  // Assembling again rebuilds the parameters rather than appending to them.
  ASSERT_TRUE(b.GetQuery().has_value());
  EXPECT_EQ(b.GetParaValues().size(), 1u);
}

TEST(QueryBuilder, LimitLineAndOptionalClauses) {
  QueryBuilder b;
  b.Add("SELECT", "o.id");
  b.Set("FROM", std::string("object AS o"));
  b.Add("JOIN", "LEFT JOIN t ON t.id = o.id");
  b.Add("GROUP", "o.id");
  // An unknown keyword is dropped silently and must leave no trace in the statement.
  b.Add("BOGUS", "ignored");
  EXPECT_EQ(*b.GetQuery(),
            "SELECT o.id\nFROM object AS o\nLEFT JOIN t ON t.id = o.id\nGROUP BY o.id\n");
  b.Set("OFFSET", 30);
  // Setting one of the two numbers is enough to bring out the whole line; with both back at 0 it
  // disappears.
  EXPECT_NE(b.GetQuery()->find("LIMIT 0 OFFSET 30\n"), std::string::npos);
  b.Reset("OFFSET");
  b.Set("LIMIT", 25);
  EXPECT_NE(b.GetQuery()->find("LIMIT 25 OFFSET 0\n"), std::string::npos);
  b.Reset("LIMIT");
  EXPECT_EQ(b.GetQuery()->find("LIMIT"), std::string::npos);
}

TEST(QueryBuilder, UnregisteredPlaceholdersAreFatal) {
  std::string path = getenv("PATH");
  // A fatal entry may start the desktop opener, which is searched for in PATH; this keeps it from
  // being found.
  setenv("PATH", "/nonexistent", 1);
  struct Case {
    const char* name;
    std::function<void(QueryBuilder&)> change;
  } cases[] = {
      {"dropped by a reset of WHERE",
       [](QueryBuilder& b) {
         // This also drops the value Example registered, so the same term added again no longer
         // finds it.
         b.Reset("WHERE");
         b.Add("WHERE", "o.name LIKE {FILENAME}");
       }},
      {"two placeholders in one term",
       [](QueryBuilder& b) {
         b.AddPara("{A}", std::string("a"));
         b.AddPara("{B}", std::string("b"));
         // Both names are registered, but the lookup uses everything from the first "{" to the
         // last "}", which matches neither.
         b.Add("WHERE", "{A} OR {B}");
       }},
  };
  for (auto& c : cases) {
    QueryBuilder b = Example();
    c.change(b);
    ::testing::internal::CaptureStdout();
    auto q = b.GetQuery();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(q.has_value()) << c.name;
    EXPECT_NE(out.find("FATAL ERROR database: placeholder {"), std::string::npos) << out;
    // Taking the request also empties the queue, so the next case has to post its own 15.
    EXPECT_EQ(exitChan.TryTake(), 15) << c.name;
  }
  setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace vandrel::util
