// The content search's order: the same values as bm25, whether sizes are read row by row, all at
// once or from what the connection kept, and whether rows are ranked one by one or all at once.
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
  // Sizes read at once and row by row; again once the connection keeps them, after the rows
  // changed, and inside a transaction that changes them (its database version stays).
  auto same_as_bm25 = [&](const char* when) {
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
        EXPECT_EQ(row->Int64(1), row->Int64(0)) << when << ": " << match << " " << ranked;
      }
    }
  };
  same_as_bm25("first");
  same_as_bm25("kept");
  ASSERT_OK(db.Exec("UPDATE t SET body = body || ' alpha omega alpha' WHERE rowid % 7 = 0"));
  same_as_bm25("changed");
  ASSERT_OK(db.Exec("BEGIN"));
  ASSERT_OK(db.Exec("UPDATE t SET body = 'alpha' WHERE rowid % 4 = 0"));
  same_as_bm25("in a transaction");
  ASSERT_OK(db.Exec("COMMIT"));
  same_as_bm25("committed");
  // One pass over a phrase's rows gives every row with the same value; other queries it leaves.
  for (const char* match : {"alpha", "\"alpha beta\"", "\"alp\" *", "notes", "nothing"}) {
    Tx tx = *Tx::Begin(db);
    auto all = RankAllOfPhrase(tx, "t", match, {10.0, 1.0});
    ASSERT_TRUE(all.has_value()) << match << ": " << all.error().message;
    ASSERT_TRUE(all->has_value()) << match;
    auto rows = *tx.Query("SELECT rowid, bm25(t, 10.0, 1.0) FROM t WHERE t MATCH ? ORDER BY rowid",
                          match);
    RankedRows expected;
    while (*rows.Next()) {
      expected.ids.push_back(rows.Uint64(0));
      expected.ranks.push_back(rows.Double(1));
    }
    EXPECT_EQ((*all)->ids, expected.ids) << match;
    EXPECT_EQ((*all)->ranks, expected.ranks) << match;
  }
  for (const char* match : {"zeta epsilon", "gamma NOT delta", "alpha OR omega"}) {
    Tx tx = *Tx::Begin(db);
    auto all = RankAllOfPhrase(tx, "t", match, {10.0, 1.0});
    ASSERT_TRUE(all.has_value()) << match << ": " << all.error().message;
    EXPECT_FALSE(all->has_value()) << match;
  }
  EXPECT_FALSE(db.QueryRow("SELECT relevance(t) FROM t WHERE t MATCH 'alpha'").has_value());
}

}  // namespace
}  // namespace vandrel::util
