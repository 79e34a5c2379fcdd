/*
 * Holds the active store's handle pool in one shared pointer that load and unload swap under
 * pool_mu. The old pool is closed after the lock is released, so callers fetching the pool needn't
 * wait for that.
 */
#include "server/store_handles.h"

#include <memory>
#include <mutex>

#include "app/config.h"

namespace vandrel::server {
namespace {

std::mutex pool_mu;
std::shared_ptr<util::DbPool> pool;  // guarded by pool_mu

std::shared_ptr<util::DbPool> Current() {
  std::lock_guard lock(pool_mu);
  return pool;
}

}  // namespace

void OpenStoreHandles(const std::string& path) {
  auto fresh = util::DbPool::Make(path);
  std::shared_ptr<util::DbPool> old;
  {
    std::lock_guard lock(pool_mu);
    old = std::exchange(pool, std::move(fresh));
  }
  if (old) old->Close();
}

void CloseStoreHandles() {
  std::shared_ptr<util::DbPool> old;
  {
    std::lock_guard lock(pool_mu);
    // Moving leaves pool null, so a repeated close does nothing.
    old = std::move(pool);
  }
  if (old) old->Close();
}

util::DbPool::Lease TakeStoreHandle() {
  std::string path = app::Path.Get().Database;
  std::shared_ptr<util::DbPool> kept = Current();
  // A pool for another path would reach the wrong database.
  if (!kept || kept->path() != path) kept = util::DbPool::Make(path, {.idle_max = 0});
  return kept->Take();
}

}  // namespace vandrel::server
