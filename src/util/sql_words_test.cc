// The tokenizer "words": what a search finds, in several scripts, and where snippets mark it.
#include "util/sql_words.h"

#include <gtest/gtest.h>

#include "testing/testing.h"
#include "util/database.h"
#include "util/sql_snippet.h"

namespace vandrel::util {
namespace {

class SqlWords : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(db_.Exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize = 'words')"));
  }

  // Whether a text holding `body` is found by `match`.
  bool Finds(const std::string& body, const std::string& match) {
    EXPECT_OK(db_.Exec("DELETE FROM t"));
    EXPECT_OK(db_.Exec("INSERT INTO t (body) VALUES (?)", body));
    auto row = db_.QueryRow("SELECT COUNT(*) FROM t WHERE t MATCH ?", match);
    EXPECT_TRUE(row.has_value()) << match << ": " << row.error().message;
    return row.has_value() && row->Int64(0) == 1;
  }

  testing::TempDir dir_;
  Db db_{dir_.Sub("t.db"), ForeignKeys::kOn};
};

TEST_F(SqlWords, FindsWordsAsTyped) {
  struct Case {
    std::string body, match;
    bool found;
  };
  const Case cases[] = {
      // Full case folding, both ways.
      {"eine große Sammlung", "\"grosse Sammlung\"", true},
      {"eine grosse Sammlung", "\"GROSSE\"", true},
      {"STRASSE", "\"straße\"", true},
      {"the ﬁnal ﬂoor", "\"final floor\"", true},
      {"İstanbul", "\"istanbul\"", true},
      {"ıslak", "\"islak\"", false},  // the dotless i is a letter of its own
      // Marks on Latin letters go, in either normal form; other scripts keep theirs.
      {"Das Café öffnet", "\"cafe offnet\"", true},
      {"Cafe\xcc\x81", "\"café\"", true},
      {"Tiếng Việt", "\"tieng viet\"", true},
      {"йогурт", "\"иогурт\"", false},
      {"Ｆｕｌｌｗｉｄｔｈ", "\"fullwidth\"", true},
      // Runs of Chinese and Japanese characters: any part of them is found as a phrase.
      {"人人生而自由，在尊严和权利上一律平等。", "\"尊严\"", true},
      {"人人生而自由，在尊严和权利上一律平等。", "\"自由\"", true},
      {"人人生而自由，在尊严和权利上一律平等。", "\"自在\"", false},
      {"すべての人間は、生まれながらにして自由であり", "\"ながら\"", true},
      {"カタカナのテキスト", "\"テキスト\"", true},
      // Thai is split into words by its dictionary.
      {"มนุษย์ทั้งหลายเกิดมามีอิสระ", "\"อิสระ\"", true},
      {"มนุษย์ทั้งหลายเกิดมามีอิสระ", "\"มนุษย์\"", true},
      // Words of Devanagari keep their vowel signs.
      {"सभी मनुष्यों को गौरव", "\"मनुष्यों\"", true},
      // ASCII separators split as in the queries: a word is letters and digits.
      {"don't stop_here v1.2", "\"don\" \"t\" \"here\" \"v1\" \"2\"", true},
      {"prefixes", "\"pref\" *", true},
      {"bytes \xff\xfe that are no UTF-8", "\"utf\" \"8\"", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Finds(c.body, c.match), c.found) << c.body << " / " << c.match;
  }
}

TEST_F(SqlWords, SnippetsMarkWordsInsideRuns) {
  ASSERT_OK(db_.Exec("INSERT INTO t (body) VALUES ('人人生而自由，在尊严和权利上一律平等。')"));
  auto row = db_.QueryRow("SELECT excerpt(t, 8) FROM t WHERE t MATCH '\"尊严\"'");
  ASSERT_TRUE(row.has_value()) << row.error().message;
  std::optional<Excerpt> e = DecodeExcerpt(row->Text(0));
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->marks.size(), 1u);
  EXPECT_EQ(e->text.substr(e->marks[0].first, e->marks[0].second), "尊严");
}

}  // namespace
}  // namespace vandrel::util
