// Start at login: an XDG autostart entry that starts the running program when the user logs in.
// The entry's existence is the setting; nothing else records it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/json_request.h"
#include "util/result.h"

namespace vandrel::autostart {

// "autostart/vandrel.desktop" in $XDG_CONFIG_HOME when that is an absolute path, else in
// ~/.config.
util::Result<std::string> EntryPath();

// Whether the entry exists.
util::Result<bool> Enabled();

// Writes the entry, which starts the running program (in the current working directory when
// that holds the program's data folders), or removes it; then tells the change handler.
util::Status SetEnabled(bool enabled);

// Called with the new state after every change, on the changing thread; empty removes it.
void SetChangeHandler(std::function<void(bool)> handler);

// autostart RETRIEVE: {"enabled": whether the entry exists}.
app::HandlerResult JsonRetrieve(std::string_view payload);

// autostart UPDATE {"enabled": bool}: writes or removes the entry; answers {"enabled": bool}.
app::HandlerResult JsonUpdate(std::string_view payload);

}  // namespace vandrel::autostart
