// The SQL function a content search orders its matches by: FTS5's bm25 to the last bit, with
// the rows' sizes read in one pass when a query ranks many of them.
#pragma once

struct sqlite3;

namespace vandrel::util {

// Registers the FTS5 function `relevance(table, sizes, ranked, weight...)` on db: the value
// bm25(table, weight...) has for the row, read faster. `sizes` names the table's docsize table;
// when the query ranks (about) `ranked` rows, more than a quarter of the table, the sizes of all
// rows are read from it at once instead of one lookup per row. Returns an SQLite result code.
int RegisterRelevanceFunction(sqlite3* db);

}  // namespace vandrel::util
