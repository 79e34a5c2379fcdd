#include "util/sql_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/sql_fts5.h"

namespace vandrel::util {
namespace {

// What a query computes once: as bm25 does, the average row size and each phrase's IDF.
struct Query {
  std::vector<double> idf;
  std::vector<double> weights;  // by column; 1 past the given ones
  double average = 0;
  sqlite3_int64 rows = 0;
  bool bulk = false;
  std::vector<int32_t> sizes;  // by rowid, -1 where the table had no row
};

int CountRow(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

int Prepare(const Fts5ExtensionApi* api, Fts5Context* fts, int argc, sqlite3_value** argv,
            Query& q) {
  int phrases = api->xPhraseCount(fts);
  int rc = api->xRowCount(fts, &q.rows);
  sqlite3_int64 tokens = 0;
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  q.average = static_cast<double>(tokens) / static_cast<double>(q.rows);
  for (int i = 0; i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, CountRow);
    if (rc != SQLITE_OK) return rc;
    // Below zero for a phrase in more than half the rows: a little above it instead.
    double idf = std::log((q.rows - hits + 0.5) / (hits + 0.5));
    q.idf.push_back(idf <= 0.0 ? 1e-6 : idf);
  }
  for (int i = 2; i < argc; ++i) q.weights.push_back(sqlite3_value_double(argv[i]));
  return SQLITE_OK;
}

// The sum of the varints of a docsize record: the row's tokens over all columns.
int32_t RecordTokens(const unsigned char* p, int n) {
  int64_t sum = 0;
  for (int i = 0; i < n;) {
    uint64_t v = 0;
    for (int k = 0; i < n; ++k) {
      unsigned char c = p[i++];
      if (k == 8) {
        v = (v << 8) | c;
        break;
      }
      v = (v << 7) | (c & 0x7f);
      if ((c & 0x80) == 0) break;
    }
    sum += static_cast<int64_t>(v);
  }
  return static_cast<int32_t>(sum);
}

int ReadSizes(sqlite3* db, const std::string& table, Query& q) {
  std::string quoted;
  for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  sqlite3_stmt* st = nullptr;
  std::string sql = "SELECT id, sz FROM \"" + quoted + "\"";
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  // Rowids far past the row count are looked up one by one: the array stays small.
  const int64_t limit = 4 * q.rows + 1024;
  q.sizes.reserve(static_cast<size_t>(q.rows) + 1);
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    int64_t id = sqlite3_column_int64(st, 0);
    if (id < 0 || id >= limit) continue;
    if (static_cast<size_t>(id) >= q.sizes.size()) q.sizes.resize(static_cast<size_t>(id) + 1, -1);
    q.sizes[static_cast<size_t>(id)] = RecordTokens(
        static_cast<const unsigned char*>(sqlite3_column_blob(st, 1)), sqlite3_column_bytes(st, 1));
  }
  sqlite3_finalize(st);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void RelevanceFunction(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx,
                       int argc, sqlite3_value** argv) {
  // bm25's constants.
  const double k1 = 1.2;
  const double b = 0.75;
  if (argc < 2) return sqlite3_result_error(ctx, "relevance: sizes and ranked are missing", -1);
  auto* q = static_cast<Query*>(api->xGetAuxdata(fts, 0));
  int rc = SQLITE_OK;
  if (q == nullptr) {
    auto fresh = std::make_unique<Query>();
    rc = Prepare(api, fts, argc, argv, *fresh);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    // A pass over all sizes costs about what a quarter of them looked up one by one does.
    if (sqlite3_value_int64(argv[1]) > fresh->rows / 4) {
      const auto* table = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
      rc = ReadSizes(sqlite3_context_db_handle(ctx), table ? table : "", *fresh);
      if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
      fresh->bulk = true;
    }
    q = fresh.get();
    rc = api->xSetAuxdata(fts, fresh.release(), [](void* p) { delete static_cast<Query*>(p); });
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  }
  int size = -1;
  sqlite3_int64 rowid = api->xRowid(fts);
  if (q->bulk && rowid >= 0 && static_cast<uint64_t>(rowid) < q->sizes.size()) {
    size = q->sizes[static_cast<size_t>(rowid)];
  }
  if (size < 0) {
    rc = api->xColumnSize(fts, -1, &size);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  }
  double D = static_cast<double>(size);
  double score = 0.0;
  for (size_t i = 0; i < q->idf.size(); ++i) {
    // The phrase's matches, each weighing as its column does.
    double freq = 0.0;
    Fts5PhraseIter it;
    int col = -1, offset = 0;
    rc = api->xPhraseFirst(fts, static_cast<int>(i), &it, &col, &offset);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    for (; col >= 0; api->xPhraseNext(fts, &it, &col, &offset)) {
      freq +=
          static_cast<size_t>(col) < q->weights.size() ? q->weights[static_cast<size_t>(col)] : 1.0;
    }
    // bm25's own expression, operation for operation: the same bits come out.
    score += q->idf[i] * ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * D / q->average)));
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

}  // namespace

int RegisterRelevanceFunction(sqlite3* db) {
  return CreateFts5Function(db, "relevance", RelevanceFunction);
}

}  // namespace vandrel::util
