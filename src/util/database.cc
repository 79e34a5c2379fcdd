/*
 * Runs SQL on SQLite through handles that clean up after themselves. Prepare asks the handle for
 * its connection, which opens on first use, then takes a statement with the same text from the
 * connection's cache or compiles one; the Stmt destructor gives it back. Tx and Savepoint wrap the
 * matching SQL commands and roll back in their destructors unless they were ended before. Commit
 * nests the hooks around the COMMIT, with the process-wide write hook added for transactions that
 * wrote. The waiting-writer count and the write hook are shared by the whole process, each behind
 * its own mutex.
 */
#include "util/database.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <typeinfo>

#include "util/log.h"
#include "util/sql_rank.h"
#include "util/sql_snippet.h"
#include "util/sql_text.h"
#include "util/sql_words.h"

namespace vandrel::util {
namespace {

// The low byte of a result code is its primary code, so extended codes are classed too:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY. Without a connection the message
// comes from the code alone.
Error SqlError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  Error::Code code = Error::Code::kNone;
  if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) code = Error::Code::kBusy;
  if ((rc & 0xff) == SQLITE_FULL) code = Error::Code::kFull;
  return Error(msg != nullptr ? msg : sqlite3_errstr(rc), code);
}

}  // namespace

// --- Stmt ---

Stmt::~Stmt() {
  // A moved-from Stmt holds nullptr, so the handle is given back or finalized once, by its last
  // owner.
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) {
    cache_->Give(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

// --- StmtCache ---

namespace {
// Texts longer than this hold id lists of one request and are not worth keeping.
constexpr size_t kCachedSqlMax = 2048;
constexpr size_t kCachedStatements = 64;
constexpr int kPageCacheKiB = 32 << 10;  // per connection, filled only as pages are read
}  // namespace

// Removes the statement from the list while it is in use, so two live Stmts never share one
// handle. The list may therefore hold the same text more than once.
sqlite3_stmt* StmtCache::Take(std::string_view sql) {
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->first == sql) {
      sqlite3_stmt* stmt = it->second;
      free_.erase(it);
      return stmt;
    }
  }
  return nullptr;
}

void StmtCache::Give(std::string sql, sqlite3_stmt* stmt) {
  // Without the reset, a statement left halfway through its rows would stay busy in the cache,
  // hold its read open and make Db::Idle return false.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // A text of exactly 2048 bytes is still kept. With 64 statements in the list the incoming one is
  // finalized and the older ones stay.
  if (sql.size() > kCachedSqlMax || free_.size() >= kCachedStatements) {
    sqlite3_finalize(stmt);
    return;
  }
  free_.emplace_back(std::move(sql), stmt);
}

void StmtCache::Clear() {
  for (auto& [sql, stmt] : free_) sqlite3_finalize(stmt);
  free_.clear();
}

Status Stmt::Check(int rc) const {
  if (rc == SQLITE_OK) return Ok();
  return SqlError(db_, rc);
}

Status Stmt::Reset() {
  sqlite3_reset(stmt_);  // reports the previous step's error, which was returned already
  // sqlite3_reset leaves bound values in place, so they are cleared apart from it; a parameter not
  // bound afterwards reads as NULL.
  return Check(sqlite3_clear_bindings(stmt_));
}

Status Stmt::BindOne(int i, std::nullptr_t) { return Check(sqlite3_bind_null(stmt_, i)); }
Status Stmt::BindOne(int i, int64_t v) { return Check(sqlite3_bind_int64(stmt_, i, v)); }
Status Stmt::BindOne(int i, double v) { return Check(sqlite3_bind_double(stmt_, i, v)); }
Status Stmt::BindOne(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's string may go away before
  // the statement is stepped.
  return Check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Stmt::BindOne(int i, SqlPointer v) {
  // No destructor is passed, so the object stays the caller's and must outlive the statement's use
  // of it.
  return Check(sqlite3_bind_pointer(stmt_, i, v.pointer, v.type, nullptr));
}
Status Stmt::BindOne(int i, const SqlValue& v) {
  return std::visit([&](const auto& x) { return BindOne(i, x); }, v);
}

Status Stmt::BindValues(const std::vector<SqlValue>& values) {
  VANDREL_TRY(Reset());
  // SQL parameters count from 1: values[0] goes to parameter 1.
  for (size_t i = 0; i < values.size(); ++i)
    VANDREL_TRY(BindOne(static_cast<int>(i + 1), values[i]));
  return Ok();
}

Result<bool> Stmt::Next() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SqlError(db_, rc);
}

// Rows that the statement does yield are stepped over and dropped; the first error ends the loop.
Status Stmt::Run() {
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, Next());
    if (!row) return Ok();
  }
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
bool Stmt::IsInteger(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_INTEGER; }
bool Stmt::IsText(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_TEXT; }
int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Stmt::Text(int col) const {
  // The text is fetched before its length, because this call may convert the value and
  // sqlite3_column_bytes then counts the converted form. SQL NULL gives an empty string, so
  // callers who must tell the two apart ask IsNull.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

// --- SqlRunner ---

template <class D>
Result<Stmt> SqlRunner<D>::Prepare(std::string_view sql) {
  VANDREL_ASSIGN_OR_RETURN(sqlite3 * db, Conn());
  StmtCache* cache = Cache();
  if (sqlite3_stmt* kept = cache->Take(sql)) return Stmt(db, kept, cache, std::string(sql));
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in a zero byte. Only the first
  // statement of the text is compiled; the rest is ignored.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return SqlError(db, rc);
  }
  // SQLite reports success but yields no statement for a text of only blanks or comments.
  if (stmt == nullptr) return Error("empty SQL statement");
  return Stmt(db, stmt, cache, std::string(sql));
}

template <class D>
Status SqlRunner<D>::ExecScript(std::string_view sql) {
  VANDREL_ASSIGN_OR_RETURN(sqlite3 * db, Conn());
  char* err = nullptr;
  // sqlite3_exec wants a zero-terminated text, hence the copy. It stops at the first failing
  // statement, and outside a transaction the earlier ones stay in effect.
  int rc = sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return Ok();
  Error e(err != nullptr ? err : sqlite3_errstr(rc));
  sqlite3_free(err);
  return e;
}

template <class D>
int64_t SqlRunner<D>::LastInsertId() {
  // Conn may open the connection here; if that fails the result is 0, the same as when nothing was
  // inserted.
  auto db = Conn();
  return db ? sqlite3_last_insert_rowid(*db) : 0;
}

template <class D>
int64_t SqlRunner<D>::Changes() {
  auto db = Conn();
  return db ? sqlite3_changes64(*db) : 0;
}

template <class D>
Error SqlRunner<D>::NoRowsError() {
  return Error("sql: no rows in result set", Error::Code::kNoRows);
}

// The member templates are defined in this source file, so each class deriving from SqlRunner
// needs its instantiation here to link.
template class SqlRunner<Db>;
template class SqlRunner<Tx>;

// --- Db ---

Db::Db(std::string path, ForeignKeys fk) : path_(std::move(path)), fk_(fk) {}

// Moving the unique_ptr keeps the StmtCache at its address, so live statements can still give
// themselves back. The source gets a new empty cache and counts as closed, so its destructor does
// and logs nothing.
Db::Db(Db&& o) noexcept
    : path_(std::move(o.path_)),
      fk_(o.fk_),
      cache_(std::move(o.cache_)),
      conn_(o.conn_),
      closed_(o.closed_) {
  o.cache_ = std::make_unique<StmtCache>();
  o.conn_ = nullptr;
  o.closed_ = true;
}

Db::~Db() { Close(); }

// conn_ is set only after every step has succeeded; a failure closes the half-prepared connection,
// and the next call starts over.
Result<sqlite3*> Db::Connection() {
  if (conn_ != nullptr) return conn_;
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path_.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is read before the close. A failed open usually
    // still yields a handle that must be closed.
    Error e = SqlError(db, rc);
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_busy_timeout(db, 500);
  // The content search's view, triggers, snippets and order need them on every connection that
  // reads or writes.
  rc = RegisterTextFunctions(db);
  if (rc == SQLITE_OK) rc = RegisterWordsTokenizer(db);
  if (rc == SQLITE_OK) rc = RegisterExcerptFunction(db);
  if (rc == SQLITE_OK) rc = RegisterRelevanceFunction(db);
  if (rc != SQLITE_OK) {
    Error e = SqlError(db, rc);
    sqlite3_close_v2(db);
    return e;
  }
  // SQLite's default page cache is 2 MiB: a search whose words fill most documents reads more
  // than that from the index each time. Pages are kept only as they are read.
  std::string pragmas =
      fmt::format("PRAGMA cache_size=-{}; PRAGMA journal_mode=WAL; ", kPageCacheKiB);
  pragmas += "PRAGMA foreign_keys=";
  pragmas += fk_ == ForeignKeys::kOn ? "ON;" : "OFF;";
  char* err = nullptr;
  rc = sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e(err != nullptr ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    sqlite3_close_v2(db);
    return e;
  }
  conn_ = db;
  // Lets a handle used again after Close be closed and logged once more.
  closed_ = false;
  return conn_;
}

void Db::Close() {
  if (closed_) return;
  closed_ = true;
  LogInfo("database", fmt::format("closing connection to '{}'", path_));
  if (conn_ == nullptr) return;
  // Kept statements would hold the connection open after sqlite3_close_v2, so they are finalized
  // first.
  cache_->Clear();
  // close_v2 defers the close until statements still alive are finalised.
  int rc = sqlite3_close_v2(conn_);
  if (rc != SQLITE_OK) LogWarning("database", "closing database failed", SqlError(conn_, rc));
  conn_ = nullptr;
}

bool Db::Idle() const {
  if (conn_ == nullptr) return true;
  // Autocommit is off exactly while a transaction is open.
  if (sqlite3_get_autocommit(conn_) == 0) return false;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn_, nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn_, s)) {
    // Busy means stepped but neither finished nor reset. Statements in the cache were reset by
    // Give and do not count.
    if (sqlite3_stmt_busy(s) != 0) return false;
  }
  return true;
}

// --- Tx ---

namespace {

// The writers of this process that wait for the write lock.
struct WaitingWriters {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};
WaitingWriters& waiting_writers() {
  static WaitingWriters w;
  return w;
}

// Counts the current thread among the waiting writers while it lives.
class WaitingWriter {
 public:
  WaitingWriter() {
    std::lock_guard lock(waiting_writers().mu);
    ++waiting_writers().count;
  }
  ~WaitingWriter() {
    {
      std::lock_guard lock(waiting_writers().mu);
      --waiting_writers().count;
    }
    // Every wake-up rechecks the count, so notifying while other writers still wait only sends the
    // sleepers back to sleep.
    waiting_writers().cv.notify_all();
  }
  WaitingWriter(const WaitingWriter&) = delete;
  WaitingWriter& operator=(const WaitingWriter&) = delete;
};

}  // namespace

int WritersWaiting() {
  std::lock_guard lock(waiting_writers().mu);
  return waiting_writers().count;
}

void YieldToWaitingWriters(std::chrono::milliseconds limit) {
  std::unique_lock lock(waiting_writers().mu);
  // Returns at once when the count is 0; otherwise at 0 or after the limit, and the caller is not
  // told which.
  waiting_writers().cv.wait_for(lock, limit, [] { return waiting_writers().count == 0; });
}

Result<Tx> Tx::Begin(Db& db, TxMode mode) {
  Tx tx(db);
  // Stays false until BEGIN has succeeded. BEGIN fails inside an open transaction, and a ROLLBACK
  // from this destructor would then end that outer one.
  tx.active_ = false;
  if (mode == TxMode::kImmediate) {
    // Lives to the end of this block, so the thread is counted just while BEGIN IMMEDIATE may
    // wait, and the count drops on failure too.
    WaitingWriter waiting;
    VANDREL_TRY(tx.Exec("BEGIN IMMEDIATE"));
  } else {
    VANDREL_TRY(tx.Exec("BEGIN"));
  }
  tx.active_ = true;
  return tx;
}

bool Tx::open() {
  auto conn = Connection();
  return active_ && conn && sqlite3_get_autocommit(*conn) == 0;
}

Tx::~Tx() {
  if (active_) (void)Rollback();
}

namespace {
std::mutex write_hook_mu;
std::function<std::unique_ptr<TxHook>()> write_hook;
}  // namespace

void SetWriteHook(std::function<std::unique_ptr<TxHook>()> make) {
  std::lock_guard lock(write_hook_mu);
  write_hook = std::move(make);
}

Status Db::TruncateWal() {
  VANDREL_ASSIGN_OR_RETURN(sqlite3 * conn, Connection());
  std::function<Status()> checkpoint = [conn]() -> Status {
    int rc = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (rc != SQLITE_OK) return SqlError(conn, rc);
    return Ok();
  };
  std::function<std::unique_ptr<TxHook>()> make;
  {
    std::lock_guard lock(write_hook_mu);
    // The function is copied under the lock and called outside it, so making or running a hook
    // never holds write_hook_mu.
    make = write_hook;
  }
  // Other connections see the log's new beginning as a change of the store: whoever follows
  // this process's commits is told of it as of one.
  if (make) return make()->AroundCommit(*this, checkpoint);
  return checkpoint();
}

Status Tx::Commit() {
  std::function<std::unique_ptr<TxHook>()> make;
  {
    std::lock_guard lock(write_hook_mu);
    make = write_hook;
  }
  auto conn = Connection();
  // A transaction that only read is not in the write state and gets no write hook.
  if (make && conn && sqlite3_txn_state(*conn, "main") == SQLITE_TXN_WRITE) {
    std::unique_ptr<TxHook> hook = make();
    const TxHook& added = *hook;
    auto same = [&](const std::unique_ptr<TxHook>& h) {
      const TxHook& held = *h;
      return typeid(held) == typeid(added);
    };
    if (std::none_of(hooks_.begin(), hooks_.end(), same)) hooks_.push_back(std::move(hook));
  }
  // Each hook runs the rest of the chain inside its own call, the COMMIT innermost.
  std::function<Status()> commit = [this] {
    Status st = Exec("COMMIT");
    // Set in the innermost step, so a hook already finds the transaction inactive when its call to
    // next returns.
    if (st) active_ = false;
    return st;
  };
  // Wrapping goes from last to first, so the first hook ends up outermost. With hooks 1 and 2 the
  // order is: 1 before, 2 before, COMMIT, 2 after, 1 after. A write hook added above is last and
  // so sits closest to the COMMIT.
  for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) {
    commit = [hook = it->get(), db = db_, next = std::move(commit)] {
      return hook->AroundCommit(*db, next);
    };
  }
  Status st = commit();
  // A failed COMMIT keeps the hooks: the caller may try again or roll back.
  if (st) hooks_.clear();
  return st;
}

Status Tx::Rollback() {
  hooks_.clear();
  if (!active_) return Ok();
  // Cleared before the ROLLBACK, so that the destructor does not repeat one that failed.
  active_ = false;
  return Exec("ROLLBACK");
}

// --- Savepoint ---

Result<Savepoint> Savepoint::Begin(Tx& tx) {
  // One name serves nested savepoints as well, since SQLite resolves it to the most recent
  // savepoint of that name. They must therefore end innermost first.
  VANDREL_TRY(tx.Exec("SAVEPOINT vandrel_step"));
  return Savepoint(tx);
}

Savepoint::~Savepoint() {
  if (active_) (void)Rollback();
}

Status Savepoint::Release() {
  VANDREL_TRY(tx_->Exec("RELEASE vandrel_step"));
  // Reached only on success; after a failed RELEASE the destructor still rolls the step back.
  active_ = false;
  return Ok();
}

Status Savepoint::Rollback() {
  if (!active_) return Ok();
  active_ = false;
  // After some errors the database has rolled back the whole transaction and the savepoint is
  // gone with it; Tx::open tells the caller.
  if (!tx_->open()) return Ok();
  // ROLLBACK TO undoes the work but leaves the savepoint on the stack; the RELEASE after it takes
  // it off.
  VANDREL_TRY(tx_->Exec("ROLLBACK TO vandrel_step"));
  return tx_->Exec("RELEASE vandrel_step");
}

// --- functions of a transaction ---

Status ScopedFunction::Create(void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
  // SQLite keeps the raw this pointer, so the object must not move while registered; the Register
  // functions hand it out in a unique_ptr. SQLITE_DIRECTONLY bars the function from triggers and
  // views.
  int rc = sqlite3_create_function_v2(db_, name_.c_str(), args_, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                      this, fn, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return SqlError(db_, rc);
  return Ok();
}

ScopedFunction::~ScopedFunction() {
  // Null callbacks under the same name, argument count and encoding remove the function.
  sqlite3_create_function_v2(db_, name_.c_str(), args_, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                             nullptr, nullptr, nullptr, nullptr);
}

Result<std::unique_ptr<IdSetFunction>> IdSetFunction::Register(Tx& tx, std::string name,
                                                               const std::vector<uint64_t>& ids) {
  VANDREL_ASSIGN_OR_RETURN(sqlite3 * db, tx.Connection());
  std::unique_ptr<IdSetFunction> f(new IdSetFunction(db, std::move(name), 1));
  uint64_t max = 0;
  for (uint64_t id : ids) max = std::max(max, id);
  // Ids are handed out in order, so a bitmap is usually about as large as the store has
  // objects; ids far beyond the set's size are looked up in a sorted list instead.
  if (max < std::max<uint64_t>(uint64_t{1} << 24, uint64_t{64} * ids.size())) {
    // The largest id needs an index of its own, hence the + 1: ids {3, 7} give 8 bits. An empty
    // set gives no bits, and Contains is then false for every id.
    f->bits_.assign(ids.empty() ? 0 : static_cast<size_t>(max) + 1, false);
    for (uint64_t id : ids) f->bits_[static_cast<size_t>(id)] = true;
  } else {
    // Ids {3, 20000000} land here, as 20000000 is above both 1 << 24 (16777216) and 64 * 2. This
    // branch needs at least one large id, so sorted_ is never empty here, which is how Contains
    // tells the two forms apart.
    f->sorted_ = ids;
    std::sort(f->sorted_.begin(), f->sorted_.end());
  }
  VANDREL_TRY(f->Create([](sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* self = static_cast<IdSetFunction*>(sqlite3_user_data(ctx));
    sqlite3_result_int(ctx, self->Contains(sqlite3_value_int64(argv[0])) ? 1 : 0);
  }));
  return f;
}

Result<std::unique_ptr<CollectFunction>> CollectFunction::Register(Tx& tx, std::string name,
                                                                   size_t expected) {
  VANDREL_ASSIGN_OR_RETURN(sqlite3 * db, tx.Connection());
  std::unique_ptr<CollectFunction> f(new CollectFunction(db, std::move(name), 2));
  f->ids.reserve(expected);
  f->values.reserve(expected);
  VANDREL_TRY(f->Create([](sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* self = static_cast<CollectFunction*>(sqlite3_user_data(ctx));
    // An exception must not pass through SQLite's C code, so running out of memory becomes an
    // error of the statement.
    try {
      self->ids.push_back(static_cast<uint64_t>(sqlite3_value_int64(argv[0])));
      self->values.push_back(sqlite3_value_double(argv[1]));
    } catch (const std::bad_alloc&) {
      return sqlite3_result_error_nomem(ctx);
    }
    // As a WHERE condition the 0 rejects each row, so a single step can run through them all.
    sqlite3_result_int(ctx, 0);
  }));
  return f;
}

// --- handles ---

Result<Db> DbOpen(const std::string& path, ForeignKeys fk) {
  LogInfo("database", fmt::format("opening connection to '{}'", path));
  // Nothing touches the file yet; a path that cannot be opened shows up as an error at the first
  // use.
  return Db(path, fk);
}
void DbClose(Db& db) { db.Close(); }

std::string SqlIntSeq(const std::vector<uint64_t>& ns) {
  std::string out;
  for (size_t i = 0; i < ns.size(); ++i) {
    // The comma goes before each id but the first: {4, 17} gives "4,17".
    if (i > 0) out += ',';
    out += std::to_string(ns[i]);
  }
  return out;
}

Status CheckTableId_tx(Tx& tx, std::string_view table, uint64_t id) {
  // A table name cannot be a bound parameter, so it is written into the text; the id is bound.
  auto row = tx.QueryRow(fmt::format("SELECT id FROM {} WHERE id = ?", table), id);
  if (!row) return row.error();
  return Ok();
}

Status CheckTableIds_tx(Tx& tx, std::string_view table, const std::vector<uint64_t>& ids) {
  if (ids.empty()) return Error("util cannot check table IDs with an empty array");
  VANDREL_ASSIGN_OR_RETURN(
      Stmt row,
      tx.QueryRow(fmt::format("SELECT COUNT(*) FROM {} WHERE id IN ({})", table, SqlIntSeq(ids))));
  // IN counts a row once however often its id is listed, so ids {5, 5} give 1, less than 2, and
  // fail even when row 5 exists.
  if (row.Int64(0) >= static_cast<int64_t>(ids.size())) return Ok();
  return Error("util found invalid IDs in table ID check");
}

}  // namespace vandrel::util
