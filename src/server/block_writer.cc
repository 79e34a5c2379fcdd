/*
 * Passes blocks from the calling thread through a bounded queue to one worker, which hashes and
 * writes them in order. The mutex guards only the queue and the finishing flag. The hash and the
 * first error are the worker's until Finish joins it.
 */
#include "server/block_writer.h"

#include <unistd.h>

#include <cerrno>

#include "util/fs.h"

namespace vandrel::server {
namespace {

// Counts queued blocks only: with one in Take and one in a waiting Push, four are held.
constexpr size_t kWaiting = 2;

util::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::ErrnoError("write " + path);
    if (n == 0) return util::Error("write " + path + ": nothing written");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return util::Ok();
}

}  // namespace

BlockWriter::BlockWriter(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), hash_(util::Sha256::Start()) {
  // Take checks this first, so a hash that failed to start is never used.
  if (!hash_) written_ = hash_.error();
}

// A writer still running here belongs to an upload that failed already, whose file is deleted:
// only its thread must end, its outcome is of no use.
BlockWriter::~BlockWriter() { (void)Finish(); }

void BlockWriter::Push(std::string block) {
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return blocks_.size() < kWaiting; });
  blocks_.push_back(std::move(block));
  cv_.notify_all();
}

util::Result<std::string> BlockWriter::Finish(std::string last) {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      if (!last.empty()) blocks_.push_back(std::move(last));
      finishing_ = true;
    }
    cv_.notify_all();
    thread_.join();
  } else {
    Take(last);
  }
  VANDREL_TRY(written_);
  auto digest = hash_->Finish();
  // A second Finish, such as the destructor's, stops at the check above, before the spent hash.
  written_ = util::Error("the file was finished already");
  return digest;
}

void BlockWriter::Take(std::string_view block) {
  // After a failure the worker still empties the queue, or a waiting Push would never wake.
  if (!written_ || block.empty()) return;
  written_ = hash_->Update(block);
  if (written_) written_ = WriteAll(fd_, block, path_);
}

void BlockWriter::Run() {
  for (;;) {
    std::string block;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return finishing_ || !blocks_.empty(); });
      // Empty here means finishing, so queued blocks are written first.
      if (blocks_.empty()) return;
      block = std::move(blocks_.front());
      blocks_.pop_front();
    }
    cv_.notify_all();
    Take(block);
  }
}

}  // namespace vandrel::server
