// The content search's order: the same values as bm25, whether sizes are read row by row or
// all at once.
#include "util/sql_rank.h"

#include <gtest/gtest.h>

#include "testing/testing.h"
#include "util/database.h"

namespace vandrel::util {
namespace {

TEST(SqlRank, RelevanceIsBm25) {
  testing::TempDir dir;
  Db db(dir.Sub("t.db"), ForeignKeys::kOn);
  ASSERT_OK(
      db.Exec("CREATE VIRTUAL TABLE t USING fts5(name, body, "
              "tokenize = 'unicode61 remove_diacritics 2', prefix = '3')"));
  // Rows of many lengths, some with the words in the name too.
  ASSERT_OK(db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO t (rowid, name, body) SELECT i * 3, CASE WHEN i % 5 = 0 THEN 'alpha notes' "
      "ELSE 'doc' END, substr('alpha beta gamma delta alpha alpha beta epsilon zeta alpha gamma "
      "omega ', 1 + (i % 11) * 3, 10 + (i * 37) % 60) FROM n"));
  // Sizes read at once and row by row.
  for (const char* match : {"alpha", "\"alpha beta\"", "\"alp\" *", "gamma NOT delta", "omega",
                            "zeta epsilon", "notes"}) {
    for (int ranked : {0, 600}) {
      // A subquery with a limit stays one: FTS5 functions are not allowed in an aggregate.
      auto row = db.QueryRow(
          "SELECT count(*), sum(a = b) FROM ( SELECT bm25(t, 10.0, 1.0) AS a, "
          "relevance(t, 't_docsize', ?, 10.0, 1.0) AS b FROM t WHERE t MATCH ? LIMIT -1 )",
          ranked, match);
      ASSERT_TRUE(row.has_value()) << match << ": " << row.error().message;
      EXPECT_GT(row->Int64(0), 0) << match;
      EXPECT_EQ(row->Int64(1), row->Int64(0)) << match << " " << ranked;
    }
  }
  EXPECT_FALSE(db.QueryRow("SELECT relevance(t) FROM t WHERE t MATCH 'alpha'").has_value());
}

}  // namespace
}  // namespace vandrel::util
