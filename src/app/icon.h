// The tray icons, built into the executable, and the tray's icon state.
#pragma once

#include <functional>
#include <string_view>

namespace vandrel::app {

// The PNG bytes of a frame: 0 the running icon, 1 to 4 the syncing animation; empty otherwise.
std::string_view IconPng(int frame);

// "running" stops the animation and shows the running icon at once; "syncing" starts the
// four-frame animation (250 ms a frame) unless it runs; any other mode does nothing. One flag,
// not a count: the first "running" stops it whoever asked for "syncing".
void SetSystrayIcon(std::string_view mode);

// Installs how a frame is shown (the tray's icon); empty removes it. Frames are numbered as
// for IconPng.
void SetSystrayIconDisplay(std::function<void(int frame)> show);

// Ends the animation task; for the clean exit.
void StopSystrayAnimation();

}  // namespace vandrel::app
