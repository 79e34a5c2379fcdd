// One process-wide random source for names.
#pragma once

#include <cstdint>

namespace vandrel::util {

// Returns a uniform draw from [lo, hi); requires lo < hi. Safe to call from any thread.
int64_t RandomInRange(int64_t lo, int64_t hi);

}  // namespace vandrel::util
