// Handing a URL, file or folder to the desktop's default program.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/result.h"

namespace vandrel::util {

// Runs the desktop opener ("xdg-open") with path as its only argument (never through a shell)
// and waits; a non-zero exit is the error. `open_with` asks the installed open-with handler to
// offer a choice of program, where there is one. Without any graphical session, a web address
// is printed as "open <address> in your browser" instead and counts as opened.
Status OpenRessource(const std::string& path, bool open_with);

// Installs how "open with" offers a choice of program (the tray's chooser); empty removes it.
void SetOpenWithHandler(std::function<Status(const std::string&)> handler);

// Runs argv[0] (searched in PATH) with argv, no shell, and waits for its end.
Status RunAndWait(const std::vector<std::string>& argv);

}  // namespace vandrel::util
