// What the files of the object package share.
#pragma once

#include <string>
#include <vector>

#include "object/object.h"
#include "util/database.h"

namespace vandrel::object {

// The select list of an object record over "object AS o", in the order ObjectFromRow reads it.
const std::vector<std::string>& ObjectColumns();

// The object record of a row of ObjectColumns; its events are left empty.
util::Result<objectType> ObjectFromRow(const util::Stmt& rows);

}  // namespace vandrel::object
