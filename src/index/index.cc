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

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "index/internal.h"
#include "index/testing.h"
#include "util/log.h"
#include "util/thread_annotations.h"

namespace vandrel::index {

namespace {

// A readers-writer lock that lets a waiting writer in before new readers, so that a stream of
// retrievals never holds a COMMIT back for long. A thread that holds it and asks again would
// wait for itself behind a waiting writer: debug builds stop there, and readers are refused.
class CAPABILITY("gate") Gate {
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
  void lock() ACQUIRE() {
    assert(!HeldHere() && "the gate is held by this thread already");
    pthread_rwlock_wrlock(&lock_);
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    pthread_rwlock_unlock(&lock_);
  }
  void lock_shared() ACQUIRE_SHARED() {
    assert(!HeldHere() && "the gate is held by this thread already");
    pthread_rwlock_rdlock(&lock_);
    held_ = true;
  }
  void unlock_shared() RELEASE_SHARED() {
    held_ = false;
    pthread_rwlock_unlock(&lock_);
  }
  static bool HeldHere() { return held_; }

 private:
  pthread_rwlock_t lock_;
  static thread_local bool held_;
};

thread_local bool Gate::held_ = false;

Gate gate;

class SCOPED_CAPABILITY Exclusive {
 public:
  explicit Exclusive(Gate& g) ACQUIRE(g) : g_(g) { g_.lock(); }
  ~Exclusive() RELEASE() { g_.unlock(); }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

 private:
  Gate& g_;
};

class SCOPED_CAPABILITY Shared {
 public:
  explicit Shared(Gate& g) ACQUIRE_SHARED(g) : g_(g) { g_.lock_shared(); }
  ~Shared() RELEASE() { g_.unlock_shared(); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

 private:
  Gate& g_;
};

// Files marks into catalog. Running out of memory fails the filing, and the index gives way,
// instead of ending the process.
util::Status ApplyMarksSafely(util::Db& db, Catalog& catalog, const Marks& marks) {
  try {
    return ApplyMarks(db, catalog, marks);
  } catch (const std::bad_alloc&) {
    return util::Error("retrieval index: out of memory");
  }
}

}  // namespace

class Index {
 public:
  enum class State { kBuilding, kReady, kFailed };

  Index(std::string path, const Options& options)
      : catalog(options), path_(std::move(path)), options_(options) {}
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
  // The index is built again from the database.
  void RequestBuild() REQUIRES(gate) {
    ++epoch;
    state = State::kBuilding;
    pending = Marks{};
    catalog = Catalog{options_};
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

  uint64_t epoch GUARDED_BY(gate) = 0;  // counts the changes of the catalog
  State state GUARDED_BY(gate) = State::kBuilding;
  uint64_t builds GUARDED_BY(gate) = 0;
  Catalog catalog GUARDED_BY(gate);
  Marks pending GUARDED_BY(gate);  // what committed while building
  // The data version after the last commit the index knows of; -1 when unknown.
  int64_t seen GUARDED_BY(gate) = -1;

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
  Options options_;  // every catalog of this index is filed and searched so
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
  std::shared_ptr<Index> current GUARDED_BY(gate);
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
      Exclusive exclusive(gate);
      std::lock_guard lock(mu_);
      if (!requested_) {
        state = State::kFailed;
        catalog = Catalog{options_};
        settled_ = State::kFailed;
      }
    }
    cv_.notify_all();
  }
}

util::Status Index::BuildOnce() {
  auto started = std::chrono::steady_clock::now();
  util::Db db(path_, util::ForeignKeys::kOn);
  Catalog fresh(options_);
  {
    VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db));
    {
      // The snapshot begins between two marked commits; later ones wait in `pending`. A commit
      // from outside may land at any time: the snapshot holds exactly the version read on both
      // sides of its beginning, or the version stays unknown and the index is built again.
      Exclusive exclusive(gate);
      catalog = Catalog{options_};
      pending = Marks{};
      int64_t before = DataVersion();
      VANDREL_ASSIGN_OR_RETURN(util::Stmt first, tx.Query("SELECT id FROM object LIMIT 1"));
      VANDREL_TRY(first.Next());
      seen = DataVersion() == before ? before : -1;
    }
    std::function<void()> pause;
    {
      std::lock_guard lock(G().pause_mu);
      pause = G().pause;
    }
    if (pause) pause();
    try {
      VANDREL_TRY(Build(tx, fresh, stop_));
    } catch (const std::bad_alloc&) {
      return util::Error("retrieval index: out of memory");
    }
  }
  size_t bytes = 0;
  uint64_t objects = 0, pairs = 0;
  {
    Exclusive exclusive(gate);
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
    if (!pending.empty()) VANDREL_TRY(ApplyMarksSafely(db, fresh, pending));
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

// Files what a committed transaction marked.
void ApplyCommitted(util::Db& db, const Marks& marks) REQUIRES(gate) {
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
      if (auto st = ApplyMarksSafely(db, idx->catalog, marks); !st) {
        util::LogError("database", "retrieval index could not follow a change, building it again",
                       st.error());
        idx->RequestBuild();
      }
      return;
  }
}

// The index of the store at path, if it has one that is not given up.
Index* Following(const std::string& path) REQUIRES(gate) {
  Index* idx = G().current.get();
  return idx && idx->path() == path && idx->state != Index::State::kFailed ? idx : nullptr;
}

void ChangedOutside(Index& idx) REQUIRES(gate) {
  util::LogWarning("database",
                   "store changed outside this process, building the retrieval "
                   "index again");
  idx.RequestBuild();
}

// The data version as the committing connection sees it: its own commits leave it as it is, so
// it changes only when another connection commits.
int64_t OwnDataVersion(util::Db& db) {
  auto row = db.QueryRow("PRAGMA data_version");
  return row ? row->Int64(0) : -2;
}

// Every transaction that writes holds the gate over its COMMIT, marked or not, so that the index
// knows the store's data version after each: any other change was made outside this process.
class MarkHook : public util::TxHook {
 public:
  Marks marks;
  util::Status AroundCommit(util::Db& db, const std::function<util::Status()>& commit) override {
    Exclusive exclusive(gate);
    // This transaction holds the write lock: nothing commits until its COMMIT.
    int64_t own_before = OwnDataVersion(db);
    if (Index* idx = Following(db.path()); idx && idx->DataVersion() != idx->seen) {
      ChangedOutside(*idx);
    }
    util::Status st = commit();
    if (!st) return st;
    if (Index* idx = G().current.get()) ++idx->epoch;
    ApplyCommitted(db, marks);
    if (Index* idx = Following(db.path())) {
      // The version the index notes is read before the committing connection looks again: when
      // that connection saw no other commit since its own, the noted version is exactly this
      // commit's; otherwise a change from outside followed it and is not yet in the index.
      int64_t watched = idx->DataVersion();
      if (OwnDataVersion(db) == own_before) {
        idx->seen = watched;
      } else {
        ChangedOutside(*idx);
      }
    }
    return st;
  }
};

}  // namespace

void MarkObject(util::Tx& tx, uint64_t id) { tx.Hook<MarkHook>().marks.objects.push_back(id); }
void MarkTag(util::Tx& tx, uint64_t id) { tx.Hook<MarkHook>().marks.tags.push_back(id); }
void MarkOpens(util::Tx& tx) { tx.Hook<MarkHook>().marks.opens = true; }
void MarkAll(util::Tx& tx) { tx.Hook<MarkHook>().marks.all = true; }

void Load(const std::string& path, const Options& options) {
  util::SetWriteHook([] { return std::make_unique<MarkHook>(); });
  auto fresh = std::make_shared<Index>(path, options);
  std::shared_ptr<Index> old;
  {
    Exclusive exclusive(gate);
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
    Exclusive exclusive(gate);
    old = std::move(G().current);
  }
  if (old) old->Stop();
}

bool WaitUntilReady(const std::string& path) {
  std::shared_ptr<Index> idx;
  {
    Shared shared(gate);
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
  Shared shared(gate);
  std::shared_ptr<Index> idx = G().current;
  return idx && idx->path() == path ? idx->builds : 0;
}

// A reader holds the gate shared from Open until Close, across calls.
std::optional<Reader> Reader::Open(util::Tx& tx) NO_THREAD_SAFETY_ANALYSIS {
  if (Gate::HeldHere()) {
    // A second reader on this thread would wait for itself behind a waiting writer.
    assert(!"a retrieval index reader is open on this thread already");
    return std::nullopt;
  }
  gate.lock_shared();
  std::shared_ptr<Index> idx = G().current;
  if (idx && idx->state == Index::State::kReady && idx->path() == tx.db().path()) {
    // The snapshot begins now, while no transaction of this process can commit. A change from
    // outside before it shows in the data version.
    auto first = tx.Query("SELECT id FROM object LIMIT 1");
    if (first && first->Next()) {
      if (idx->DataVersion() == idx->seen) return Reader(tx, std::move(idx));
      gate.unlock_shared();
      Exclusive exclusive(gate);
      if (G().current == idx && idx->state == Index::State::kReady) ChangedOutside(*idx);
      return std::nullopt;
    }
  }
  gate.unlock_shared();
  return std::nullopt;
}

Reader::Reader(Reader&& o) noexcept : tx_(o.tx_), index_(std::move(o.index_)), locked_(o.locked_) {
  o.locked_ = false;
}

Reader::~Reader() { Close(); }

void Reader::Close() NO_THREAD_SAFETY_ANALYSIS {
  if (!locked_) return;
  locked_ = false;
  gate.unlock_shared();
}

// Runs while the reader holds the gate shared, which a long name search lets go meanwhile.
util::Result<std::optional<Answer>> Reader::Search(const Query& q) NO_THREAD_SAFETY_ANALYSIS {
  if (!locked_) return util::Error("retrieval index reader is closed");
  uint64_t epoch = index_->epoch;
  return index::Search(index_->catalog, *tx_, q,
                       [&](const std::function<void()>& work) NO_THREAD_SAFETY_ANALYSIS {
                         gate.unlock_shared();
                         std::function<void()> pause;
                         {
                           std::lock_guard lock(G().pause_mu);
                           pause = G().name_search_pause;
                         }
                         if (pause) pause();
                         work();
                         gate.lock_shared();
                         return G().current == index_ && index_->state == Index::State::kReady &&
                                index_->epoch == epoch;
                       });
}

void Reader::Distrust() {
  Close();
  Exclusive exclusive(gate);
  if (G().current == index_ && index_->state == Index::State::kReady) {
    util::LogError("database", "retrieval index disagrees with the database, building it again");
    index_->RequestBuild();
  }
}

}  // namespace vandrel::index
