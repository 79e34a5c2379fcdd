// A scratch store for the fuzz targets that change a store. Every input starts from the same
// snapshot, so a finding reproduces from its input alone.
#pragma once

#include <string>

#include "testing/testing.h"

namespace vandrel::fuzz {

// Aborts with a message, so that libFuzzer keeps the input that led here.
[[noreturn]] void Die(const std::string& what);

// Checks that the working directory is the checkout's root, which templates/, texts/ and www/
// are read relative to, and keeps the run from starting any program: PATH names an empty
// folder, so the desktop opener is never found, "open with" goes to a handler that does
// nothing, and without a display a web address is only printed.
void PrepareProcess();

class FuzzStore {
 public:
  // A store made from the template, listed in the configuration as the only store ("main"),
  // with its settings read.
  FuzzStore();
  // Remembers the store as it is now: the database and every store folder.
  void Snapshot();
  // Puts the snapshot back and re-reads the settings. No database connection may be open.
  void Restore();

 private:
  testing::TempDir store_;
  testing::TempDir snapshot_;
};

}  // namespace vandrel::fuzz
