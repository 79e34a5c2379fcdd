// File helpers: content hash, content type, empty directories, the current time.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace vandrel::util {

// SHA-256 of the file's content as 64 lower-case hex characters, streamed in large blocks.
Result<std::string> GetFileHash(const std::string& file_path);

// The MIME type that the file's leading bytes show ("image/png"), "" when no signature
// matches. An empty or unreadable file gives the error "empty buffer". Only the leading
// bytes that detection looks at are read.
Result<std::string> GetFileType(const std::string& file_path);

// True when the directory has no entry at all (hidden ones count); an error when path cannot
// be read as a directory.
Result<bool> IsEmpty(const std::string& path);

// The current time in whole seconds since 1970-01-01 UTC.
int64_t GetTimeUnix();

}  // namespace vandrel::util
