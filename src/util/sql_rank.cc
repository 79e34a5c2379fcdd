#include "util/sql_rank.h"

#include <fmt/format.h>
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

// bm25's constants.
constexpr double k1 = 1.2;
constexpr double b = 0.75;

// Every row's size by rowid, -1 where the table had no row.
using Sizes = std::vector<int32_t>;

// The sizes a connection read last, kept while its database does not change: a person's
// searches one after another read them once. Both functions of a connection share it.
struct SizeCache {
  std::string table;
  unsigned version = 0;
  std::shared_ptr<const Sizes> sizes;
};
using SharedCache = std::shared_ptr<SizeCache>;

// What a query computes once: as bm25 does, the average row size and each phrase's IDF.
struct Query {
  std::vector<double> idf;
  std::vector<double> weights;  // by column; 1 past the given ones
  double average = 0;
  sqlite3_int64 rows = 0;
  std::string table;            // of the sizes
  unsigned version = 0;         // of the database
  bool keep = false;            // whether sizes read now may serve later queries
  sqlite3_int64 bulkAfter = 0;  // sizes looked up one by one before all are read
  sqlite3_int64 lookups = 0;    // sizes looked up one by one so far
  std::shared_ptr<const Sizes> sizes;
};

// Below zero for a phrase in more than half the rows: a little above it instead.
double Idf(sqlite3_int64 rows, sqlite3_int64 hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

// bm25's term of a phrase without its IDF, operation for operation: the same bits come out.
double Saturation(double freq, double D, double average) {
  return (freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * D / average));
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

int ReadSizes(sqlite3* db, const std::string& table, sqlite3_int64 rows, Sizes& sizes) {
  std::string quoted;
  for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  sqlite3_stmt* st = nullptr;
  std::string sql = "SELECT id, sz FROM \"" + quoted + "\"";
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  // Rowids far past the row count are looked up one by one: the array stays small.
  const int64_t limit = 4 * rows + 1024;
  sizes.reserve(static_cast<size_t>(rows) + 1);
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    int64_t id = sqlite3_column_int64(st, 0);
    if (id < 0 || id >= limit) continue;
    if (static_cast<size_t>(id) >= sizes.size()) sizes.resize(static_cast<size_t>(id) + 1, -1);
    sizes[static_cast<size_t>(id)] = RecordTokens(
        static_cast<const unsigned char*>(sqlite3_column_blob(st, 1)), sqlite3_column_bytes(st, 1));
  }
  sqlite3_finalize(st);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Reads all rows' sizes for q, and keeps them for the connection's later queries when they
// stay true.
int ReadAllSizes(sqlite3* db, SizeCache& cache, Query& q) {
  auto sizes = std::make_shared<Sizes>();
  int rc = ReadSizes(db, q.table, q.rows, *sizes);
  if (rc != SQLITE_OK) return rc;
  q.sizes = sizes;
  if (q.keep) cache = {q.table, q.version, std::move(sizes)};
  return SQLITE_OK;
}

// What every query reads first: the row count and average size, the weights (from
// argv[first]) and how the sizes are read. `ranked` is about how many rows it ranks.
int Begin(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3* db, SizeCache& cache,
          sqlite3_value* table, sqlite3_int64 ranked, int argc, sqlite3_value** argv, int first,
          Query& q) {
  int rc = api->xRowCount(fts, &q.rows);
  sqlite3_int64 tokens = 0;
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  q.average = static_cast<double>(tokens) / static_cast<double>(q.rows);
  for (int i = first; i < argc; ++i) q.weights.push_back(sqlite3_value_double(argv[i]));
  const auto* name = reinterpret_cast<const char*>(sqlite3_value_text(table));
  q.table = name ? name : "";
  // The connection's sizes serve while its database is as it was when they were read. Inside
  // a write transaction the version stays while rows change: read afresh, not kept.
  q.keep = sqlite3_txn_state(db, "main") != SQLITE_TXN_WRITE &&
           sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &q.version) == SQLITE_OK;
  if (q.keep && cache.sizes && cache.version == q.version && cache.table == q.table) {
    q.sizes = cache.sizes;
  }
  // A pass over all sizes costs about what a quarter of them looked up one by one does; when
  // later queries use them too it repays sooner.
  q.bulkAfter = q.keep ? q.rows / 16 : q.rows / 4;
  if (!q.sizes && ranked > q.bulkAfter) return ReadAllSizes(db, cache, q);
  return SQLITE_OK;
}

// The size of fts's row: from all rows' sizes once read, else looked up alone.
int RowSize(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3* db, SizeCache& cache, Query& q,
            int& size) {
  if (!q.sizes && ++q.lookups > q.bulkAfter) {
    int rc = ReadAllSizes(db, cache, q);
    if (rc != SQLITE_OK) return rc;
  }
  size = -1;
  sqlite3_int64 rowid = api->xRowid(fts);
  if (q.sizes && rowid >= 0 && static_cast<uint64_t>(rowid) < q.sizes->size()) {
    size = (*q.sizes)[static_cast<size_t>(rowid)];
  }
  return size < 0 ? api->xColumnSize(fts, -1, &size) : SQLITE_OK;
}

// The phrase's matches in fts's row, each weighing as its column does.
int Frequency(const Fts5ExtensionApi* api, Fts5Context* fts, int phrase, const Query& q,
              double& freq) {
  freq = 0.0;
  Fts5PhraseIter it;
  int col = -1, offset = 0;
  int rc = api->xPhraseFirst(fts, phrase, &it, &col, &offset);
  if (rc != SQLITE_OK) return rc;
  for (; col >= 0; api->xPhraseNext(fts, &it, &col, &offset)) {
    freq += static_cast<size_t>(col) < q.weights.size() ? q.weights[static_cast<size_t>(col)] : 1.0;
  }
  return SQLITE_OK;
}

int CountRow(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

void RelevanceFunction(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx,
                       int argc, sqlite3_value** argv) {
  if (argc < 2) return sqlite3_result_error(ctx, "relevance: sizes and ranked are missing", -1);
  sqlite3* db = sqlite3_context_db_handle(ctx);
  SizeCache& cache = **static_cast<SharedCache*>(api->xUserData(fts));
  auto* q = static_cast<Query*>(api->xGetAuxdata(fts, 0));
  int rc = SQLITE_OK;
  if (q == nullptr) {
    auto fresh = std::make_unique<Query>();
    rc = Begin(api, fts, db, cache, argv[0], sqlite3_value_int64(argv[1]), argc, argv, 2, *fresh);
    for (int i = 0; rc == SQLITE_OK && i < api->xPhraseCount(fts); ++i) {
      sqlite3_int64 hits = 0;
      rc = api->xQueryPhrase(fts, i, &hits, CountRow);
      fresh->idf.push_back(Idf(fresh->rows, hits));
    }
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    q = fresh.get();
    rc = api->xSetAuxdata(fts, fresh.release(), [](void* p) { delete static_cast<Query*>(p); });
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  }
  int size = 0;
  rc = RowSize(api, fts, db, cache, *q, size);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  double score = 0.0;
  for (size_t i = 0; i < q->idf.size(); ++i) {
    double freq = 0.0;
    rc = Frequency(api, fts, static_cast<int>(i), *q, freq);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    score += q->idf[i] * Saturation(freq, static_cast<double>(size), q->average);
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

constexpr const char* kRowsPointer = "vandrel_ranked_rows";

// One pass of rankAll over a phrase's rows: each row's saturation goes where its rank will.
struct PhrasePass {
  sqlite3* db;
  SizeCache* cache;
  Query* q;
  RankedRows* out;
};

int RankRow(const Fts5ExtensionApi* api, Fts5Context* fts, void* data) {
  auto& pass = *static_cast<PhrasePass*>(data);
  int size = 0;
  double freq = 0.0;
  int rc = RowSize(api, fts, pass.db, *pass.cache, *pass.q, size);
  if (rc == SQLITE_OK) rc = Frequency(api, fts, 0, *pass.q, freq);
  if (rc != SQLITE_OK) return rc;
  try {
    pass.out->ids.push_back(static_cast<uint64_t>(api->xRowid(fts)));
    pass.out->ranks.push_back(Saturation(freq, static_cast<double>(size), pass.q->average));
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

// rankAll(table, sizes, rows, weight...): for a query of one phrase, puts every row it matches
// with its relevance into `rows` (a RankedRows pointer) in one pass and gives 1; gives 0 for
// other queries. The rows' count is the phrase's, so the IDF needs no pass of its own.
void RankAllFunction(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                     sqlite3_value** argv) {
  if (argc < 2) return sqlite3_result_error(ctx, "rankAll: sizes and rows are missing", -1);
  auto* out = static_cast<RankedRows*>(sqlite3_value_pointer(argv[1], kRowsPointer));
  if (out == nullptr) return sqlite3_result_error(ctx, "rankAll: no place for the rows", -1);
  if (api->xPhraseCount(fts) != 1) return sqlite3_result_int(ctx, 0);
  if (api->xGetAuxdata(fts, 0) != nullptr) return sqlite3_result_int(ctx, 1);
  sqlite3* db = sqlite3_context_db_handle(ctx);
  SizeCache& cache = **static_cast<SharedCache*>(api->xUserData(fts));
  Query q;
  int rc = Begin(api, fts, db, cache, argv[0], 0, argc, argv, 2, q);
  out->ids.clear();
  out->ranks.clear();
  // Room for every row at once: its pages are touched only as it fills.
  if (rc == SQLITE_OK) {
    out->ids.reserve(static_cast<size_t>(q.rows));
    out->ranks.reserve(static_cast<size_t>(q.rows));
  }
  PhrasePass pass{db, &cache, &q, out};
  if (rc == SQLITE_OK) rc = api->xQueryPhrase(fts, 0, &pass, RankRow);
  // Done once per statement, whatever row it is called on.
  if (rc == SQLITE_OK) rc = api->xSetAuxdata(fts, out, nullptr);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  double idf = Idf(q.rows, static_cast<sqlite3_int64>(out->ids.size()));
  for (double& rank : out->ranks) {
    double score = 0.0;
    score += idf * rank;
    rank = -1.0 * score;
  }
  sqlite3_result_int(ctx, 1);
}

}  // namespace

int RegisterRelevanceFunction(sqlite3* db) {
  auto cache = std::make_shared<SizeCache>();
  auto destroy = [](void* p) { delete static_cast<SharedCache*>(p); };
  const std::pair<const char*, fts5_extension_function> functions[] = {
      {"relevance", RelevanceFunction}, {"rankAll", RankAllFunction}};
  for (auto [name, fn] : functions) {
    auto holder = std::make_unique<SharedCache>(cache);
    int rc = CreateFts5Function(db, name, fn, holder.get(), destroy);
    if (rc != SQLITE_OK) return rc;
    holder.release();
  }
  return SQLITE_OK;
}

Result<std::optional<RankedRows>> RankAllOfPhrase(Tx& tx, const std::string& table,
                                                  const std::string& match,
                                                  const std::vector<double>& weights) {
  std::string quoted = "\"";
  for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += "\"";
  std::string args;
  for (double w : weights) args += fmt::format(", {}", w);
  // The function does all the work on the first row.
  std::string sql =
      fmt::format("SELECT rankAll({0}, ?, ?{1}) FROM {0} WHERE {0} MATCH ? LIMIT 1", quoted, args);
  RankedRows rows;
  VANDREL_ASSIGN_OR_RETURN(
      Stmt st, tx.Query(sql, table + "_docsize", SqlPointer{&rows, kRowsPointer}, match));
  VANDREL_ASSIGN_OR_RETURN(bool row, st.Next());
  if (!row) return std::optional<RankedRows>(RankedRows{});
  if (st.Int64(0) == 0) return std::optional<RankedRows>();
  return std::optional<RankedRows>(std::move(rows));
}

}  // namespace vandrel::util
