// Functions shared by the files of the tag package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/database.h"
#include "util/result.h"

namespace vandrel::tag {

// The tag whose name equals name in Unicode lower case, if any.
util::Result<std::optional<uint64_t>> FindByName_tx(util::Tx& tx, const std::string& name);

// Deletes a tag with its assignments and popularity rows.
util::Status delete_tx(util::Tx& tx, uint64_t id);

// The cut-off of the popular-tag ranking: `now` moved back three calendar months on the UTC
// calendar with the time of day kept; a day the month lacks carries into the next month.
int64_t PopularCutOff(int64_t now);

// Deletes uses older than the cut-off and returns at most 30 tag ids, most popular first:
// 1.5 per assignment, 1 per selection.
util::Result<std::vector<uint64_t>> getPopularTagIds_tx(util::Tx& tx, int64_t now);

}  // namespace vandrel::tag
