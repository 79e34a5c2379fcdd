// The tray: an icon with a menu in the desktop's notification area, or nothing at all when
// the session has no display. Either way it owns the main thread until it is quit.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vandrel {

class Tray {
 public:
  virtual ~Tray() = default;
  // Shows frame 0 (running) or 1 to 4 (syncing); safe from any thread.
  virtual void SetIcon(int frame) = 0;
  // Sets the tooltip; safe from any thread.
  virtual void SetTooltip(const std::string& text) = 0;
  // Adds a menu item whose title and tooltip are `title`; on_click runs on the main thread and
  // must not block. Only from the ready callback.
  virtual void AddItem(const std::string& title, std::function<void()> on_click) = 0;
  // Adds a check item showing `checked`; a click flips it and hands the new state to on_toggle
  // (on the main thread; must not block). Returns the item's number for SetChecked. Only from
  // the ready callback.
  virtual int AddCheckItem(const std::string& title, bool checked,
                           std::function<void(bool)> on_toggle) = 0;
  // Shows a check item's state without calling its on_toggle; safe from any thread.
  virtual void SetChecked(int item, bool checked) = 0;
  // Adds a separator. Only from the ready callback.
  virtual void AddSeparator() = 0;
  // Ends Run; safe from any thread.
  virtual void Quit() = 0;
  // Calls on_ready, then holds the calling (main) thread until Quit.
  virtual void Run(const std::function<void()>& on_ready) = 0;
};

// A tray on the desktop when GTK can open the display; otherwise a headless one.
std::unique_ptr<Tray> MakeTray();

// The desktop tray, or nothing when GTK cannot open a display.
std::unique_ptr<Tray> MakeAppIndicatorTray();
// A tray without icon or menu.
std::unique_ptr<Tray> MakeHeadlessTray();

}  // namespace vandrel
