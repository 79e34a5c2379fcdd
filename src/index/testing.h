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
// Up to this many objects, tag frequencies are summed object by object; tests set 0 to have
// every tag intersected with the matches instead.
extern uint64_t sum_per_object;
// Up to this many candidates, file names are checked row by row; tests set 0 to have the name
// search used.
extern uint64_t few_names;

// How many distinct tags the objects' tag lists can name; beyond, tags are counted tag by tag.
// Tests lower it.
extern uint32_t list_slots;

// How many builds of the index of the store at path have been completed (0: none or no index).
// A build beyond the first means the index could not follow a change.
uint64_t Builds(const std::string& path);

}  // namespace vandrel::index
