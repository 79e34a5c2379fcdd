// Snippets cut by the text index: the window with the most words of the query, its matches
// marked, read from multi-byte text.
#include "util/sql_snippet.h"

#include <gtest/gtest.h>

#include "testing/testing.h"
#include "util/database.h"

namespace vandrel::util {
namespace {

// The excerpt's text with each mark in brackets.
std::string Bracketed(const Excerpt& e) {
  std::string out;
  size_t at = 0;
  for (const auto& [start, length] : e.marks) {
    out += e.text.substr(at, start - at) + "[" + e.text.substr(start, length) + "]";
    at = start + length;
  }
  return out + e.text.substr(at);
}

TEST(SqlSnippet, TheWindowHoldsTheMostWordsAndMarksThem) {
  testing::TempDir dir;
  Db db(dir.Sub("t.db"), ForeignKeys::kOn);
  ASSERT_OK(
      db.Exec("CREATE VIRTUAL TABLE t USING fts5(name, body, "
              "tokenize = 'unicode61 remove_diacritics 2', prefix = '3')"));
  ASSERT_OK(
      db.Exec("INSERT INTO t VALUES ('ten', 'one two three four five six seven eight nine "
              "ten'), ('pair', 'alpha x x x x x x x alpha beta x x'), "
              "('notes', 'Das Café öffnet früh 😀 heute'), ('report', 'report text')"));
  struct Case {
    std::string match, want;
  };
  const Case cases[] = {
      {"five", "…four [five] six seven…"},  // in the middle
      {"one", "[one] two three four…"},     // at the start
      {"nine", "…seven eight [nine] ten"},  // the window ends with the text
      {"\"three four\"", "…two [three four] five…"},
      {"\"sev\" *", "…six [seven] eight nine…"},
      {"alpha beta", "…x [alpha] [beta] x…"},  // both words over one twice
      {"cafe", "Das [Café] öffnet früh…"},
      {"report", "[report]"},  // the name on a tie
  };
  for (const auto& c : cases) {
    auto row = db.QueryRow("SELECT excerpt(t, 4) FROM t WHERE t MATCH ?", c.match);
    ASSERT_TRUE(row.has_value()) << c.match << ": " << row.error().message;
    std::optional<Excerpt> e = DecodeExcerpt(row->Text(0));
    ASSERT_TRUE(e.has_value()) << c.match;
    EXPECT_EQ(Bracketed(*e), c.want) << c.match;
  }
  EXPECT_FALSE(db.QueryRow("SELECT excerpt(t, 0) FROM t WHERE t MATCH 'one'").has_value());
  // What the function did not make is not an excerpt.
  const std::string_view junk[] = {"ab", {"\x01\0\0\0\0\0\0\0\x05\0\0\0abc", 15}};
  for (std::string_view j : junk) EXPECT_FALSE(DecodeExcerpt(j).has_value());
}

}  // namespace
}  // namespace vandrel::util
