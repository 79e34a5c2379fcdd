// The tray's menu and the tasks behind it (the ready and exit callbacks of the tray).
#pragma once

#include "vandrel/tray.h"

namespace vandrel {

// Blocks the quit signals in the calling thread and every thread it starts later; the tray's
// signal task takes them. Called first thing at start.
void BlockQuitSignals();

// Routes operating-system signals into exitChan, shows the running icon, builds the menu and
// starts the tasks that answer clicks and quit requests.
void onSystrayReady(Tray& tray);

// Ends the tasks started by onSystrayReady; called after the tray's loop has returned.
void StopTrayTasks();

}  // namespace vandrel
