// Tags: the tag catalogue, the browser's tag requests, and the clean-up of unused tags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/json_request.h"
#include "util/database.h"
#include "util/result.h"

namespace vandrel::tag {

// What creating a tag does when a tag of that name (ignoring ASCII case) exists already.
enum class Existing { kAccept, kRefuse };

// Creates the tag `name` with every blank replaced by "_" and returns its id. With
// Existing::kAccept a tag of that name, ignoring case, is reused; with kRefuse it fails with
// "tag '<name>' already exists". An empty name fails with "cannot create tag with empty name".
util::Result<uint64_t> Create_tx(util::Tx& tx, const std::string& name, Existing existing);

// tag CREATE, DELETE, RETRIEVE and UPDATE.
app::HandlerResult JsonCreate(util::Db& db, std::string_view payload);
app::HandlerResult JsonDelete(util::Db& db, std::string_view payload);
app::HandlerResult JsonRetrieve(util::Db& db, std::string_view payload);
app::HandlerResult JsonUpdate(util::Db& db, std::string_view payload);

// Deletes every tag that no object carries, on a connection of its own.
util::Status DeleteUnusedTags();

}  // namespace vandrel::tag
