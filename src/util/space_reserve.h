// Room on a disk held by a file of its own, for work that must go on when the disk is full.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "util/result.h"

namespace vandrel::util {

// A file whose blocks are allocated (not a sparse promise) up to a size: deleting it gives its
// room to the work that needs it, and it is grown back as room returns. Safe to share between
// threads.
class SpaceReserve {
 public:
  SpaceReserve(std::string path, uint64_t bytes) : path_(std::move(path)), bytes_(bytes) {}
  SpaceReserve(const SpaceReserve&) = delete;
  SpaceReserve& operator=(const SpaceReserve&) = delete;

  const std::string& path() const { return path_; }
  // The size the file is grown toward.
  uint64_t bytes() const { return bytes_; }

  // What the file holds now; 0 when there is none.
  Result<uint64_t> Held() const;
  // Grows the file toward its size as far as the disk has room, and returns what it added (0
  // when it was whole, or the disk full). Fails when the file cannot be made or allocated for
  // another reason than a lack of room.
  Result<uint64_t> Fill();
  // Deletes the file and returns what it held (0 when there was none).
  Result<uint64_t> GiveBack();

 private:
  Result<uint64_t> HeldLocked() const;

  const std::string path_;
  const uint64_t bytes_;
  mutable std::mutex mu_;  // one change of the file at a time
};

}  // namespace vandrel::util
