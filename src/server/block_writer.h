// Hashes and writes a file block by block on a thread of its own (internal to the server
// package), so that receiving the next block overlaps with hashing and writing this one.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "util/files.h"
#include "util/result.h"

namespace vandrel::server {

class BlockWriter {
 public:
  // Writes to fd, which stays the caller's; path names it in errors.
  BlockWriter(int fd, std::string path);
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Queues a block; waits while a few blocks wait already, which bounds the memory held. The
  // thread starts with the first block: a file of one block is written by Finish alone.
  void Push(std::string block);
  // Writes what waits and the last block, and returns the SHA-256 of everything written or the
  // first failure; blocks after a failure are dropped.
  util::Result<std::string> Finish(std::string last = {});

 private:
  void Run();
  // Hashes and writes one block unless an earlier one failed.
  void Take(std::string_view block);

  int fd_;
  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> blocks_;
  bool finishing_ = false;
  util::Result<util::Sha256> hash_;
  util::Status written_;
  std::thread thread_;
};

}  // namespace vandrel::server
