#include "util/db_pool.h"

#include <fmt/format.h>

#include "util/log.h"

namespace vandrel::util {

std::shared_ptr<DbPool> DbPool::Make(std::string path, DbPoolOptions options) {
  return std::shared_ptr<DbPool>(new DbPool(std::move(path), options));
}

DbPool::~DbPool() { Close(); }

DbPool::Lease::~Lease() {
  if (pool_ && db_) pool_->Give(std::move(db_));
}

DbPool::Lease DbPool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Db> db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(db));
    }
  }
  LogInfo("database", fmt::format("opening connection to '{}'", path_));
  return Lease(shared_from_this(), std::make_unique<Db>(path_, ForeignKeys::kOn));
}

void DbPool::Give(std::unique_ptr<Db> db) {
  // A handle left inside a transaction is rolled back; one that cannot be is not reused.
  if (!db->Idle()) {
    (void)db->Exec("ROLLBACK");
    if (!db->Idle()) {
      LogWarning("database", "a connection was given back inside a transaction and is closed");
      return;  // closed, and logged, as the handle goes
    }
  }
  {
    std::lock_guard lock(mu_);
    if (!closed_ && idle_.size() < options_.idle_max) {
      idle_.push_back(std::move(db));
      return;
    }
  }
  // Closed outside the lock: closing may wait for the disk.
}

void DbPool::Close() {
  std::vector<std::unique_ptr<Db>> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closing.swap(idle_);
  }
}

size_t DbPool::idle() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace vandrel::util
