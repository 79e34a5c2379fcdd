/*
 * Draws random integers from one engine, seeded on first use and guarded by a mutex.
 */
#include "util/random.h"

#include <mutex>
#include <random>

namespace vandrel::util {

int64_t RandomInRange(int64_t lo, int64_t hi) {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  // The distribution includes both ends, so [0, 10) becomes 0 to 9.
  std::uniform_int_distribution<int64_t> dist(lo, hi - 1);
  std::lock_guard lock(mu);
  return dist(engine);
}

}  // namespace vandrel::util
