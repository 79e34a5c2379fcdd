// File helpers: content hash, content type, file stamps, empty directories, the current time.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

struct evp_md_ctx_st;

namespace vandrel::util {

// SHA-256 of content that arrives piece by piece, such as a file while it is received.
class Sha256 {
 public:
  static Result<Sha256> Start();
  Status Update(std::string_view data);
  // The digest as 64 lower-case hex characters; the object is spent afterwards.
  Result<std::string> Finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* c) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// SHA-256 of the file's content as 64 lower-case hex characters, streamed in large blocks.
Result<std::string> GetFileHash(const std::string& file_path);

// The MIME type that the file's leading bytes show ("image/png"), "" when no signature
// matches. An empty or unreadable file gives the error "empty buffer". Only the leading
// bytes that detection looks at are read.
Result<std::string> GetFileType(const std::string& file_path);
// The same for a file open at fd, read where it begins; the descriptor's position stays.
Result<std::string> GetDescriptorType(int fd);

// How many leading bytes type detection looks at: 1 MiB.
size_t FileTypeBytes();

// The MIME type shown by content's leading bytes, exactly as GetFileType gives it for a file
// that starts with them (only the first FileTypeBytes count).
Result<std::string> GetBufferType(std::string_view leading);

// What identifies one state of a file: which file it is (device, inode), its size and times.
// Any write moves the change time, which no one can set, so an equal stamp taken before and
// after reading shows that nothing was written in between.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 0;
  int64_t size = 0;
  timespec modified{};
  timespec changed{};

  // The stamp of path itself (a link is not followed).
  static Result<FileStamp> Of(const std::string& path);
  // The same file with the same size, modification and change time.
  bool Same(const FileStamp& o) const;
  // The same file, size and modification time; a new name for the file moves its change time.
  bool SameContent(const FileStamp& o) const;
};

// True when the directory has no entry at all (hidden ones count); an error when path cannot
// be read as a directory.
Result<bool> IsEmpty(const std::string& path);

// The current time in whole seconds since 1970-01-01 UTC.
int64_t GetTimeUnix();

}  // namespace vandrel::util
