// Handing a URL, file or folder to the desktop's default program.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/result.h"

namespace vandrel::util {

// Starts the desktop opener ("xdg-open") with path as its only argument (never through a shell)
// and returns once it runs; it fails only when the opener cannot be started. The opener is
// reaped in the background: a failure it reports later is logged as a WARNING, and a web address
// it could not open is printed as "open <address> in your browser". `open_with` asks the
// installed open-with handler to offer a choice of program, where there is one. Without any
// graphical session, a web address is printed so at once and counts as opened.
Status OpenRessource(const std::string& path, bool open_with);

// Installs how "open with" offers a choice of program (the tray's chooser); empty removes it.
void SetOpenWithHandler(std::function<Status(const std::string&)> handler);

// Runs argv[0] (searched in PATH) with argv, no shell, and waits for its end.
Status RunAndWait(const std::vector<std::string>& argv);

// Starts argv[0] like RunAndWait and returns once it runs; a thread of its own waits for its end
// and hands the outcome to `done` (may be empty).
Status RunInBackground(const std::vector<std::string>& argv,
                       std::function<void(const Status&)> done);

}  // namespace vandrel::util
