// Caption texts: the caption file of the active store's language, for the browser and the tray.
#pragma once

#include <string>
#include <string_view>

#include "app/json_request.h"
#include "app/records.h"
#include "util/database.h"
#include "util/result.h"

namespace vandrel::caption {

// The content of the data folder's "texts/" + the language setting, without a leading byte-order
// mark. A language that is not a plain file name is refused.
util::Result<std::string> ReadFromFile();

// The tray texts of a caption file's content (member "Tray", names matched without case).
util::Result<app::capType> DecodeTray(std::string_view content);

// caption RETRIEVE: {"captions": the caption file's content as a JSON value}.
app::HandlerResult JsonRetrieve(util::Db& db, std::string_view payload);

}  // namespace vandrel::caption
