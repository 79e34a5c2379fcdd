// The process entry: start-up and the two ways out.
#pragma once

#include "util/result.h"

namespace vandrel {

// Runs the start-up sequence; returns the process's exit code when the application ends.
int Main(int argc, char** argv);

// Prints "### application exited prematurely, error: <err> ###" and ends with code 1 at once.
// Used only before the configuration has been read; touches neither log nor server.
[[noreturn]] void exitPremature(const util::Error& err);

// The orderly end: stops the server, logs the last line, closes the log. With
// stop_application the process ends with code 0; otherwise the call returns.
void exitClean(bool stop_application);

// A start that failed after the log was opened: the orderly end of exitClean, then exit code 1.
[[noreturn]] void exitFailed();

}  // namespace vandrel
