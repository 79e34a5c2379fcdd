// Knobs of the object package for its own tests, and what its files share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "object/object.h"
#include "util/database.h"

namespace vandrel::object {

// Id sets up to this size are written into retrieval statements; larger ones go through an
// id-set function. Tests lower it to cover both ways on a small store.
extern size_t retrieve_literal_ids;

// Retrieval answers from the retrieval index when it is ready; tests turn this off to have the
// statements' answer to compare with.
extern bool retrieve_from_index;
// Pages of up to this many rows read them one by one, longer ones in one pass. Tests lower it.
extern size_t retrieve_rows_one_by_one;

// Files modified within this many seconds are left for a later walk: they may still be being
// written. Tests lower it.
extern int64_t import_quiet_seconds;

// An import group commits at this many files or after this long. Tests change them.
extern size_t import_group_files;
extern std::chrono::milliseconds import_group_time;

// The select list of an object record over "object AS o", in the order ObjectFromRow reads it.
const std::vector<std::string>& ObjectColumns();

// The object record of a row of ObjectColumns; its events are left empty.
util::Result<objectType> ObjectFromRow(const util::Stmt& rows);

}  // namespace vandrel::object
