// The SQL functions a content search orders its matches by: FTS5's bm25 to the last bit, with
// the rows' sizes read in one pass when a query ranks many of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/database.h"
#include "util/result.h"

struct sqlite3;

namespace vandrel::util {

// Registers on db the FTS5 function `relevance(table, sizes, ranked, weight...)`: the value
// bm25(table, weight...) has for the row, read faster. `sizes` names the table's docsize table;
// when the query ranks (about) `ranked` rows, or has looked up the sizes of, more than a part of
// the table, the sizes of all rows are read from it at once instead of one lookup per row. The
// connection keeps those until its database changes. Also registers `rankAll`, which
// RankAllOfPhrase uses. Returns an SQLite result code.
int RegisterRelevanceFunction(sqlite3* db);

// Rows of an FTS5 table by rowid, each with its relevance (lower first).
struct RankedRows {
  std::vector<uint64_t> ids;
  std::vector<double> ranks;
};

// Every row of the FTS5 table `table` (a constant of the caller) that `match` matches, with
// relevance(table, ..., weights), when the query is one phrase: then one pass over its rows
// finds and ranks them all. Nothing for any other query.
Result<std::optional<RankedRows>> RankAllOfPhrase(Tx& tx, const std::string& table,
                                                  const std::string& match,
                                                  const std::vector<double>& weights);

}  // namespace vandrel::util
