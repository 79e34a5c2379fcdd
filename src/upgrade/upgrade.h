// The schema upgrade: brings a store recorded with an older version to the application's one.
#pragma once

#include "util/result.h"

namespace vandrel::upgrade {

// Runs the chain of upgrade steps on a connection without foreign-key enforcement, one
// transaction per step, until the store's recorded version (appVersion of Stg, re-read after
// each step) is the application's. A version outside the chain is refused unchanged.
util::Status Run();

}  // namespace vandrel::upgrade
