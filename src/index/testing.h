// Hooks for the tests of the index and of the packages that write to it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vandrel::index {

// Called by the builder once its snapshot has begun, before it reads the store; empty: none.
void SetBuildPause(std::function<void()> pause);
// Called while a file-name search runs without its hold on the index; empty: none.
void SetNameSearchPause(std::function<void()> pause);
// How many builds of the index of the store at path have been completed (0: none or no index).
// A build beyond the first means the index could not follow a change.
uint64_t Builds(const std::string& path);

}  // namespace vandrel::index
