// Store database handles: one connection per unit of work at a time, transactions that roll back
// unless committed, prepared statements, id lists and id checks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_context;
struct sqlite3_value;

namespace vandrel::util {

// A parameter value for binding.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

// A pointer handed to an SQL function of ours, which reads it back by its type name (a string
// constant). SQL itself cannot make or see one.
struct SqlPointer {
  void* pointer;
  const char* type;
};

// Prepared statements of one connection, kept by their SQL text for re-use: preparing costs
// more than running most of the system's statements.
class StmtCache {
 public:
  StmtCache() = default;
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  ~StmtCache() { Clear(); }
  // A free statement for sql, or nullptr.
  sqlite3_stmt* Take(std::string_view sql);
  // Takes back a statement that is done; it is finalized when the cache is full.
  void Give(std::string sql, sqlite3_stmt* stmt);
  // Finalizes every kept statement.
  void Clear();

 private:
  std::vector<std::pair<std::string, sqlite3_stmt*>> free_;
};

// A prepared statement. Bind resets it first, so one statement serves a whole loop.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt, StmtCache* cache = nullptr, std::string sql = {})
      : db_(db), stmt_(stmt), cache_(cache), sql_(std::move(sql)) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), stmt_(o.stmt_), cache_(o.cache_), sql_(std::move(o.sql_)) {
    o.stmt_ = nullptr;
  }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Resets the statement and binds args to parameters 1, 2, ...
  template <class... A>
  Status Bind(const A&... args) {
    VANDREL_TRY(Reset());
    int i = 0;
    Status st;
    ((st ? (st = BindOne(++i, args), 0) : 0), ...);
    (void)i;
    return st;
  }
  Status BindValues(const std::vector<SqlValue>& values);

  // Steps once: true when a row is ready, false at the end.
  Result<bool> Next();
  // Steps to the end, for statements that return no rows.
  Status Run();
  // Bind followed by Run.
  template <class... A>
  Status Exec(const A&... args) {
    VANDREL_TRY(Bind(args...));
    return Run();
  }

  bool IsNull(int col) const;
  bool IsInteger(int col) const;
  bool IsText(int col) const;
  int64_t Int64(int col) const;
  uint64_t Uint64(int col) const { return static_cast<uint64_t>(Int64(col)); }
  double Double(int col) const;
  std::string Text(int col) const;

 private:
  Status Reset();
  Status BindOne(int i, std::nullptr_t);
  Status BindOne(int i, int64_t v);
  Status BindOne(int i, double v);
  Status BindOne(int i, std::string_view v);
  Status BindOne(int i, const SqlValue& v);
  Status BindOne(int i, SqlPointer v);
  Status BindOne(int i, const std::string& v) { return BindOne(i, std::string_view(v)); }
  Status BindOne(int i, const char* v) { return BindOne(i, std::string_view(v)); }
  template <class T>
  requires std::is_integral_v<T> Status BindOne(int i, T v) {
    return BindOne(i, static_cast<int64_t>(v));
  }
  Status Check(int rc) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  StmtCache* cache_;  // takes the statement back when done, if set
  std::string sql_;
};

// Statement helpers shared by connections and transactions.
template <class Derived>
class SqlRunner {
 public:
  // Compiles one statement.
  Result<Stmt> Prepare(std::string_view sql);
  // Compiles and binds; step with Next.
  template <class... A>
  Result<Stmt> Query(std::string_view sql, const A&... args) {
    VANDREL_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
    VANDREL_TRY(st.Bind(args...));
    return st;
  }
  // Compiles, binds and steps to the first row; a statement without rows fails with the
  // no-rows error (code kNoRows).
  template <class... A>
  Result<Stmt> QueryRow(std::string_view sql, const A&... args) {
    VANDREL_ASSIGN_OR_RETURN(Stmt st, Query(sql, args...));
    VANDREL_ASSIGN_OR_RETURN(bool row, st.Next());
    if (!row) return NoRowsError();
    return st;
  }
  // Runs one statement to its end.
  template <class... A>
  Status Exec(std::string_view sql, const A&... args) {
    VANDREL_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
    return st.Exec(args...);
  }
  // Runs a script of several statements without parameters.
  Status ExecScript(std::string_view sql);
  // The row id of the last insert on this connection.
  int64_t LastInsertId();
  // Rows changed by the last statement.
  int64_t Changes();

  static Error NoRowsError();

 private:
  Result<sqlite3*> Conn() { return static_cast<Derived*>(this)->Connection(); }
  StmtCache* Cache() { return static_cast<Derived*>(this)->statements(); }
};

enum class ForeignKeys { kOn, kOff };

// A handle on one database file. The connection opens at its first use (WAL journal, busy
// time-out 500 ms, foreign keys as asked) and closes with the handle, logging both.
class Db : public SqlRunner<Db> {
 public:
  Db(std::string path, ForeignKeys fk);
  Db(Db&& o) noexcept;
  Db& operator=(Db&&) = delete;
  Db(const Db&) = delete;
  ~Db();

  const std::string& path() const { return path_; }
  // The open connection, opened now if needed.
  Result<sqlite3*> Connection();
  // Closes the connection; later uses reopen it. Logs as DbClose does.
  void Close();
  StmtCache* statements() { return cache_.get(); }
  // True when no transaction is open and no statement is running: the handle can serve the next
  // unit of work as if new.
  bool Idle() const;
  // Copies the write-ahead log into the database and truncates it to nothing, so that its room
  // goes back to the disk; the write hook runs around it as around a commit. Requires no open
  // transaction; fails (kBusy) when a reader or writer kept it from finishing within the busy
  // time-out.
  Status TruncateWal();

 private:
  std::string path_;
  ForeignKeys fk_;
  std::unique_ptr<StmtCache> cache_ = std::make_unique<StmtCache>();
  sqlite3* conn_ = nullptr;
  bool closed_ = false;
};

// Deferred transactions suit readers and writers whose first statement writes. A transaction
// that reads before it writes begins immediate: in WAL mode a deferred one fails at once, without
// waiting, when another connection committed since its read.
enum class TxMode { kDeferred, kImmediate };

// Work tied to the end of a transaction, for those who keep something beside the database that
// must follow what was committed and nothing else.
class TxHook {
 public:
  virtual ~TxHook() = default;
  // Runs `commit` (the COMMIT, and any other hooks around it) and returns its outcome, doing
  // what must happen just before and after it in one scope: a lock taken here is let go here on
  // every path. After a successful commit db has no open transaction.
  virtual Status AroundCommit(Db& db, const std::function<Status()>& commit) = 0;
};

// Makes the hook that every transaction that has written gets at its COMMIT, unless it holds a
// hook of the same type already. None by default; an empty function removes it.
void SetWriteHook(std::function<std::unique_ptr<TxHook>()> make);

// A transaction; rolled back on destruction unless committed. An immediate one counts, while it
// waits for the write lock, among this process's waiting writers.
class Tx : public SqlRunner<Tx> {
 public:
  static Result<Tx> Begin(Db& db, TxMode mode = TxMode::kDeferred);
  Tx(Tx&& o) noexcept : db_(o.db_), active_(o.active_), hooks_(std::move(o.hooks_)) {
    o.active_ = false;
  }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();

  Status Commit();
  Status Rollback();
  bool active() const { return active_; }
  // False once the database has ended the transaction on its own, as it does after some
  // errors (a full disk, an I/O error): nothing of it is left to commit.
  bool open();
  Result<sqlite3*> Connection() { return db_->Connection(); }
  StmtCache* statements() { return db_->statements(); }
  Db& db() { return *db_; }

  // The transaction's hook of type H, made on first use. A rollback drops the hooks unrun.
  template <class H>
  H& Hook() {
    for (auto& h : hooks_) {
      if (auto* mine = dynamic_cast<H*>(h.get())) return *mine;
    }
    hooks_.push_back(std::make_unique<H>());
    return static_cast<H&>(*hooks_.back());
  }

 private:
  explicit Tx(Db& db) : db_(&db), active_(true) {}
  Db* db_;
  bool active_;
  std::vector<std::unique_ptr<TxHook>> hooks_;
};

// A savepoint inside a transaction: work that can be undone on its own. Rolled back on
// destruction unless released; rolling back leaves the transaction's earlier work in place.
class Savepoint {
 public:
  static Result<Savepoint> Begin(Tx& tx);
  Savepoint(Savepoint&& o) noexcept : tx_(o.tx_), active_(o.active_) { o.active_ = false; }
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  ~Savepoint();

  Status Release();
  Status Rollback();

 private:
  explicit Savepoint(Tx& tx) : tx_(&tx), active_(true) {}
  Tx* tx_;
  bool active_;
};

// How many write transactions of this process are waiting for the write lock right now.
int WritersWaiting();

// Waits until no write transaction of this process waits for the write lock, at most `limit`.
// Long runs of writes call it between their transactions, so that a request that came
// meanwhile takes the lock next instead of sleeping until its busy time-out.
void YieldToWaitingWriters(std::chrono::milliseconds limit);

// An SQL function of the transaction's statements, registered on the connection for as long as
// the object lives.
class ScopedFunction {
 public:
  ScopedFunction(const ScopedFunction&) = delete;
  ScopedFunction& operator=(const ScopedFunction&) = delete;

 protected:
  ScopedFunction(sqlite3* db, std::string name, int args)
      : db_(db), name_(std::move(name)), args_(args) {}
  ~ScopedFunction();
  // Registers fn with this object as its user data.
  Status Create(void (*fn)(sqlite3_context*, int, sqlite3_value**));

 private:
  sqlite3* db_;
  std::string name_;
  int args_;
};

// The SQL function `name(id)`, true when id is one of a set of ids. It lets one statement test
// membership in a large set of ids without writing the set into the statement.
class IdSetFunction : public ScopedFunction {
 public:
  static Result<std::unique_ptr<IdSetFunction>> Register(Tx& tx, std::string name,
                                                         const std::vector<uint64_t>& ids);

  bool Contains(int64_t id) const {
    if (id < 0) return false;
    auto u = static_cast<uint64_t>(id);
    if (sorted_.empty()) return u < bits_.size() && bits_[static_cast<size_t>(u)];
    return std::binary_search(sorted_.begin(), sorted_.end(), u);
  }

 private:
  using ScopedFunction::ScopedFunction;
  std::vector<bool> bits_;        // dense sets: one bit per id up to the largest
  std::vector<uint64_t> sorted_;  // sparse sets with large ids
};

// The SQL function `name(id, value)`, which keeps each pair it is called with and gives 0. A
// statement hands many rows over this way in one step: stepping through them costs more than
// the work of a simple row.
class CollectFunction : public ScopedFunction {
 public:
  // Room for `expected` pairs is taken at once (pages are touched only as they fill).
  static Result<std::unique_ptr<CollectFunction>> Register(Tx& tx, std::string name,
                                                           size_t expected = 0);

  std::vector<uint64_t> ids;
  std::vector<double> values;

 private:
  using ScopedFunction::ScopedFunction;
};

// A handle on the database at path, logged as it opens; the connection opens at first use.
Result<Db> DbOpen(const std::string& path, ForeignKeys fk = ForeignKeys::kOn);
// Closes a handle, logging it; a close failure is logged as a warning.
void DbClose(Db& db);

// Ids in decimal joined by "," without blanks; the empty list gives "".
std::string SqlIntSeq(const std::vector<uint64_t>& ns);

// Succeeds when table holds a row with id; otherwise the row layer's error (kNoRows).
// table is always a constant of the caller.
Status CheckTableId_tx(Tx& tx, std::string_view table, uint64_t id);

// Succeeds when table holds as many distinct ids as given; fails for an empty list without a
// query, and with "util found invalid IDs in table ID check" when any id is missing.
Status CheckTableIds_tx(Tx& tx, std::string_view table, const std::vector<uint64_t>& ids);

}  // namespace vandrel::util
