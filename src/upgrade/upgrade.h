// The schema upgrade: brings a store recorded with an older version to the application's one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/database.h"
#include "util/result.h"

namespace vandrel::upgrade {

// Runs the chain of upgrade steps on a connection without foreign-key enforcement, one
// transaction per step, until the store's recorded version (appVersion of Stg, re-read after
// each step) is the application's. A version outside the chain is refused unchanged.
util::Status Run();

// Told how far the text index is, while it is made anew from the texts: done of total objects.
using IndexProgress = std::function<void(int64_t done, int64_t total)>;

// Makes sure the store has every index and the name search (filled when it was missing), and
// that objectTag holds each pair once; a text index that splits words another way is made anew
// from the kept texts, reporting to `progress`. Writes, and logs what it added, only when
// something was missing.
util::Status EnsureIndexes(const IndexProgress& progress = {});

// The same inside a transaction; returns the names of what it added.
util::Result<std::vector<std::string>> EnsureIndexes_tx(util::Tx& tx,
                                                        const IndexProgress& progress = {});

}  // namespace vandrel::upgrade
