// Handing a URL, file or folder to the desktop's default program.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace vandrel::util {

// Runs the desktop opener with path as its only argument (never through a shell) and waits.
// Fails when the opener cannot start or ends with a non-zero exit code. `open_with` asks for a
// choice of program where the desktop offers one.
Status OpenRessource(const std::string& path, bool open_with);

// Runs argv[0] (searched in PATH) with argv, no shell, and waits for its end.
Status RunAndWait(const std::vector<std::string>& argv);

}  // namespace vandrel::util
