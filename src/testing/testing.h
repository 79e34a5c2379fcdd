// Helpers for the unit tests of every package.
#pragma once

#include <string>

#include "util/result.h"

namespace vandrel::testing {

// A fresh directory under the system's temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  // path() joined with rel.
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes content to path, creating parent folders.
void WriteFile(const std::string& path, const std::string& content);

// Reads a whole file; "" when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);

// Makes dir a store: its store.db is a copy of templates/store.db, and every store path of
// app::Path points into dir. The settings are not read.
void UseTestStore(const TempDir& dir);

// Fails the current test when a Result or Status holds an error, showing its message.
#define ASSERT_OK(expr)                                                  \
  do {                                                                   \
    auto&& vandrel_ok_ = (expr);                                         \
    ASSERT_TRUE(vandrel_ok_.has_value()) << vandrel_ok_.error().message; \
  } while (0)
#define EXPECT_OK(expr)                                                  \
  do {                                                                   \
    auto&& vandrel_ok_ = (expr);                                         \
    EXPECT_TRUE(vandrel_ok_.has_value()) << vandrel_ok_.error().message; \
  } while (0)

}  // namespace vandrel::testing
