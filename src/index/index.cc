// The index of the active store: its lifecycle, the marks of write transactions, and readers.
//
// One lock (the gate) orders everything: a marked transaction holds it exclusively from just
// before its COMMIT until its rows are read again and filed, so the index moves from one
// committed state to the next in commit order and never backwards; a reader holds it shared
// from the start of its snapshot until it has its answer, so the snapshot and the index show the
// same commits. The builder takes it to begin its snapshot and to file what committed meanwhile.
#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "index/internal.h"
#include "index/testing.h"
#include "util/log.h"

namespace vandrel::index {

namespace {

// A readers-writer lock that lets a waiting writer in before new readers, so that a stream of
// retrievals never holds a COMMIT back for long.
class Gate {
 public:
  Gate() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~Gate() { pthread_rwlock_destroy(&lock_); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace

class Index {
 public:
  enum class State { kBuilding, kReady, kFailed };

  explicit Index(std::string path) : path_(std::move(path)) {}
  ~Index() { Stop(); }
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  const std::string& path() const { return path_; }
  void Start() {
    requested_ = true;
    builder_ = std::thread([this] { Run(); });
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (builder_.joinable()) builder_.join();
  }
  // Until the index is ready (true), or failed or stopped (false).
  bool Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return settled_ != State::kBuilding || stop_; });
    return settled_ == State::kReady && !stop_;
  }
  // Under the exclusive gate: the index is built again from the database.
  void RequestBuild() {
    ++epoch;
    state = State::kBuilding;
    pending = Marks{};
    catalog = Catalog{};
    {
      std::lock_guard lock(mu_);
      requested_ = true;
      settled_ = State::kBuilding;
    }
    cv_.notify_all();
  }

  // The store's data version as a connection of the index's own sees it: it changes with every
  // commit of any other connection, and so tells when something the index has not seen committed
  // (a change made outside this process). -1 when it cannot be read.
  int64_t DataVersion() {
    std::lock_guard lock(watch_mu_);
    auto row = watch_.QueryRow("PRAGMA data_version");
    return row ? row->Int64(0) : -1;
  }

  // Guarded by the gate.
  uint64_t epoch = 0;  // counts the changes of the catalog
  State state = State::kBuilding;
  uint64_t builds = 0;
  Catalog catalog;
  Marks pending;      // what committed while building
  int64_t seen = -1;  // the data version after the last commit the index knows of

 private:
  void Run();
  util::Status BuildOnce();
  void Settle(State s) {
    {
      std::lock_guard lock(mu_);
      settled_ = s;
    }
    cv_.notify_all();
  }

  std::string path_;
  std::mutex watch_mu_;
  util::Db watch_{path_, util::ForeignKeys::kOn};
  std::thread builder_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};  // set under mu_; a build in progress reads it without
  bool requested_ = false;
  State settled_ = State::kBuilding;
};

namespace {

struct Global {
  Gate gate;
  std::shared_ptr<Index> current;  // guarded by gate
  std::mutex pause_mu;
  std::function<void()> pause;
  std::function<void()> name_search_pause;
};

Global& G() {
  static Global g;
  return g;
}

}  // namespace

void Index::Run() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || requested_; });
      if (stop_) return;
      requested_ = false;
    }
    auto st = BuildOnce();
    if (stop_) return;
    if (!st) {
      util::LogWarning("database", "retrieval index not available, retrieval reads the database",
                       st.error());
      std::lock_guard gate(G().gate);
      std::lock_guard lock(mu_);
      if (!requested_) {
        state = State::kFailed;
        catalog = Catalog{};
        settled_ = State::kFailed;
      }
    }
    cv_.notify_all();
  }
}

util::Status Index::BuildOnce() {
  auto started = std::chrono::steady_clock::now();
  util::Db db(path_, util::ForeignKeys::kOn);
  Catalog fresh;
  {
    VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db));
    {
      // The snapshot begins between two marked commits; later ones wait in `pending`.
      std::lock_guard gate(G().gate);
      catalog = Catalog{};
      pending = Marks{};
      VANDREL_ASSIGN_OR_RETURN(util::Stmt first, tx.Query("SELECT id FROM object LIMIT 1"));
      VANDREL_TRY(first.Next());
      seen = DataVersion();
    }
    std::function<void()> pause;
    {
      std::lock_guard lock(G().pause_mu);
      pause = G().pause;
    }
    if (pause) pause();
    VANDREL_TRY(Build(tx, fresh, stop_));
  }
  size_t bytes = 0;
  uint64_t objects = 0, pairs = 0;
  {
    std::lock_guard gate(G().gate);
    {
      std::lock_guard lock(mu_);
      // Stopped, or asked to start over (a store upgrade committed meanwhile).
      if (stop_ || requested_) return util::Ok();
    }
    if (DataVersion() != seen) {
      // Changed outside this process meanwhile: built again.
      RequestBuild();
      return util::Ok();
    }
    if (!pending.empty()) VANDREL_TRY(ApplyMarks(db, fresh, pending));
    catalog = std::move(fresh);
    pending = Marks{};
    state = State::kReady;
    ++epoch;
    ++builds;
    bytes = catalog.Bytes();
    objects = catalog.live.cardinality();
    pairs = catalog.Pairs();
  }
  Settle(State::kReady);
  // The build's scratch space goes back to the system.
  malloc_trim(0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started)
                .count();
  util::LogInfo("application",
                fmt::format("retrieval index ready: {} objects, {} tag pairs, {:.1f} MiB, {} ms",
                            objects, pairs, static_cast<double>(bytes) / (1024.0 * 1024.0), ms));
  return util::Ok();
}

namespace {

// Files what a committed transaction marked; runs under the exclusive gate.
void ApplyCommitted(util::Db& db, const Marks& marks) {
  std::shared_ptr<Index> idx = G().current;
  if (!idx || idx->path() != db.path()) return;
  if (marks.all) {
    idx->RequestBuild();
    return;
  }
  switch (idx->state) {
    case Index::State::kBuilding:
      idx->pending.Merge(marks);
      return;
    case Index::State::kFailed:
      return;
    case Index::State::kReady:
      if (auto st = ApplyMarks(db, idx->catalog, marks); !st) {
        util::LogError("database", "retrieval index could not follow a change, building it again",
                       st.error());
        idx->RequestBuild();
      }
      return;
  }
}

// The index of the store at path, if it has one that is not given up.
Index* Following(const std::string& path) {
  Index* idx = G().current.get();
  return idx && idx->path() == path && idx->state != Index::State::kFailed ? idx : nullptr;
}

// Every transaction that writes holds the gate over its COMMIT, marked or not, so that the index
// knows the store's data version after each: any other change was made outside this process.
class MarkHook : public util::TxHook {
 public:
  Marks marks;
  void BeforeCommit(util::Db& db) override {
    G().gate.lock();
    Index* idx = Following(db.path());
    if (idx && idx->DataVersion() != idx->seen) {
      util::LogWarning("database",
                       "store changed outside this process, building the retrieval "
                       "index again");
      idx->RequestBuild();
    }
  }
  void AfterCommit(util::Db& db, bool committed) override {
    std::unique_lock gate(G().gate, std::adopt_lock);
    if (!committed) return;
    if (Index* idx = G().current.get()) ++idx->epoch;
    ApplyCommitted(db, marks);
    if (Index* idx = Following(db.path())) idx->seen = idx->DataVersion();
  }
};

}  // namespace

void MarkObject(util::Tx& tx, uint64_t id) { tx.Hook<MarkHook>().marks.objects.push_back(id); }
void MarkTag(util::Tx& tx, uint64_t id) { tx.Hook<MarkHook>().marks.tags.push_back(id); }
void MarkOpens(util::Tx& tx) { tx.Hook<MarkHook>().marks.opens = true; }
void MarkAll(util::Tx& tx) { tx.Hook<MarkHook>().marks.all = true; }

void Load(const std::string& path) {
  util::SetWriteHook([] { return std::make_unique<MarkHook>(); });
  auto fresh = std::make_shared<Index>(path);
  std::shared_ptr<Index> old;
  {
    std::lock_guard gate(G().gate);
    old = std::move(G().current);
    G().current = fresh;
  }
  // Outside the gate: a builder may be waiting for it.
  if (old) old->Stop();
  fresh->Start();
}

void Unload() {
  std::shared_ptr<Index> old;
  {
    std::lock_guard gate(G().gate);
    old = std::move(G().current);
  }
  if (old) old->Stop();
}

bool WaitUntilReady(const std::string& path) {
  std::shared_ptr<Index> idx;
  {
    std::shared_lock gate(G().gate);
    idx = G().current;
  }
  return idx && idx->path() == path && idx->Wait();
}

void SetBuildPause(std::function<void()> pause) {
  std::lock_guard lock(G().pause_mu);
  G().pause = std::move(pause);
}

void SetNameSearchPause(std::function<void()> pause) {
  std::lock_guard lock(G().pause_mu);
  G().name_search_pause = std::move(pause);
}

uint64_t Builds(const std::string& path) {
  std::shared_lock gate(G().gate);
  std::shared_ptr<Index> idx = G().current;
  return idx && idx->path() == path ? idx->builds : 0;
}

std::optional<Reader> Reader::Open(util::Tx& tx) {
  G().gate.lock_shared();
  std::shared_ptr<Index> idx = G().current;
  if (idx && idx->state == Index::State::kReady && idx->path() == tx.db().path()) {
    // The snapshot begins now, while no transaction of this process can commit. A change from
    // outside before it shows in the data version.
    auto first = tx.Query("SELECT id FROM object LIMIT 1");
    if (first && first->Next()) {
      if (idx->DataVersion() == idx->seen) return Reader(tx, std::move(idx));
      G().gate.unlock_shared();
      std::lock_guard gate(G().gate);
      if (G().current == idx && idx->state == Index::State::kReady) {
        util::LogWarning("database",
                         "store changed outside this process, building the "
                         "retrieval index again");
        idx->RequestBuild();
      }
      return std::nullopt;
    }
  }
  G().gate.unlock_shared();
  return std::nullopt;
}

Reader::Reader(Reader&& o) noexcept : tx_(o.tx_), index_(std::move(o.index_)), locked_(o.locked_) {
  o.locked_ = false;
}

Reader::~Reader() { Close(); }

void Reader::Close() {
  if (!locked_) return;
  locked_ = false;
  G().gate.unlock_shared();
}

util::Result<std::optional<Answer>> Reader::Search(const Query& q) {
  if (!locked_) return util::Error("retrieval index reader is closed");
  uint64_t epoch = index_->epoch;
  return index::Search(index_->catalog, *tx_, q, [&](const std::function<void()>& work) {
    G().gate.unlock_shared();
    std::function<void()> pause;
    {
      std::lock_guard lock(G().pause_mu);
      pause = G().name_search_pause;
    }
    if (pause) pause();
    work();
    G().gate.lock_shared();
    return G().current == index_ && index_->state == Index::State::kReady && index_->epoch == epoch;
  });
}

void Reader::Distrust() {
  Close();
  std::lock_guard gate(G().gate);
  if (G().current == index_ && index_->state == Index::State::kReady) {
    util::LogError("database", "retrieval index disagrees with the database, building it again");
    index_->RequestBuild();
  }
}

}  // namespace vandrel::index
