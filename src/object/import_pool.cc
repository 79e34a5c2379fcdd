#include <algorithm>

#include "app/database.h"
#include "object/import_steps.h"

namespace vandrel::object {
namespace {

// How far the workers may run ahead of the writer: enough to keep every core busy while the
// writer commits, and a bound on what waits in memory.
constexpr size_t kAheadPerWorker = 8;

size_t Workers() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

ImportPool::ImportPool(const std::vector<ImportCandidate>& files)
    : files_(files), slots_(kAheadPerWorker * Workers()) {
  size_t workers = std::min(Workers(), files.size());
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

ImportPool::~ImportPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  room_.notify_all();
  for (auto& t : workers_) t.join();
}

void ImportPool::Work() {
  // Each worker asks the store on a handle of its own whether a content failed before.
  auto db = app::DbInit();
  for (;;) {
    size_t i = 0;
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] {
        return stopping_ || next_ >= files_.size() || next_ < taken_ + slots_.size();
      });
      if (stopping_ || next_ >= files_.size()) return;
      i = next_++;
    }
    auto prepared = PrepareContent(files_[i].path, db ? &*db : nullptr);
    {
      std::lock_guard lock(mu_);
      slots_[i % slots_.size()].emplace(std::move(prepared));
    }
    ready_.notify_all();
  }
}

bool ImportPool::Ready(size_t i) {
  std::lock_guard lock(mu_);
  return slots_[i % slots_.size()].has_value();
}

util::Result<PreparedContent> ImportPool::Take(size_t i) {
  std::unique_lock lock(mu_);
  auto& slot = slots_[i % slots_.size()];
  ready_.wait(lock, [&] { return slot.has_value(); });
  util::Result<PreparedContent> prepared = std::move(*slot);
  slot.reset();
  taken_ = i + 1;
  // Workers that found no room sleep until half the slots are free: waking them for every
  // file taken would cost a system call a file.
  bool wake = next_ - taken_ <= slots_.size() / 2;
  lock.unlock();
  if (wake) room_.notify_all();
  return prepared;
}

}  // namespace vandrel::object
