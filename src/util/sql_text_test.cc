// The compressed texts of the content search: what goes in comes out, damage is an error.
#include "util/sql_text.h"

#include <gtest/gtest.h>

#include "testing/testing.h"
#include "util/database.h"

namespace vandrel::util {
namespace {

TEST(SqlText, TextsComeBackAsTheyWent) {
  testing::TempDir dir;
  Db db(dir.Sub("t.db"), ForeignKeys::kOn);
  std::string repetitive(3 << 20, 'a');  // inflates to far more than its first buffer
  std::string mixed;
  for (int i = 0; i < 20000; ++i)
    mixed += "caf\xc3\xa9 \xf0\x9f\x98\x80 " + std::to_string(i * 7919);
  for (const std::string& text :
       {std::string(), std::string("x"), std::string("a\0b", 3), repetitive, mixed}) {
    auto row = db.QueryRow(
        "SELECT textInflate(textDeflate(?1)) = ?1, length(textDeflate(?1)) < length(?1) + 16",
        text);
    ASSERT_OK(row);
    EXPECT_EQ(row->Int64(0), 1) << text.size();
    EXPECT_EQ(row->Int64(1), 1) << text.size();
  }
  EXPECT_TRUE(
      db.QueryRow("SELECT textInflate(NULL) IS NULL AND textDeflate(NULL) IS NULL")->Int64(0));
}

TEST(SqlText, DamagedDataIsAnError) {
  testing::TempDir dir;
  Db db(dir.Sub("t.db"), ForeignKeys::kOn);
  for (const char* sql : {
           "SELECT textInflate(x'0102030405')",                            // not a stream
           "SELECT textInflate(substr(textDeflate('some words'), 1, 8))",  // cut short
           "SELECT textInflate(textDeflate('some words') || x'00')",       // more after its end
           // The checksum fails.
           "SELECT textInflate(substr(d, 1, length(d) - 4) || x'00000000') FROM "
           "( SELECT textDeflate('some words') AS d )",
       }) {
    auto row = db.QueryRow(sql);
    ASSERT_FALSE(row.has_value()) << sql;
    EXPECT_EQ(row.error().message, "compressed text is damaged") << sql;
  }
}

}  // namespace
}  // namespace vandrel::util
