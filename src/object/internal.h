// Knobs of the object package for its own tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vandrel::object {

// Id sets up to this size are written into retrieval statements; larger ones go through an
// id-set function. Tests lower it to cover both ways on a small store.
extern size_t retrieve_literal_ids;

// Files modified within this many seconds are left for a later walk: they may still be being
// written. Tests lower it.
extern int64_t import_quiet_seconds;

// An import group commits at this many files or after this long. Tests change them.
extern size_t import_group_files;
extern std::chrono::milliseconds import_group_time;

}  // namespace vandrel::object
