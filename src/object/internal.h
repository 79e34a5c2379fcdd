// Knobs of the object package for its own tests.
#pragma once

#include <cstddef>

namespace vandrel::object {

// Id sets up to this size are written into retrieval statements; larger ones go through an
// id-set function. Tests lower it to cover both ways on a small store.
extern size_t retrieve_literal_ids;

}  // namespace vandrel::object
