// The desktop tray: an AppIndicator (or the status icon it falls back to) with a GTK menu.
// GTK lives on the main thread; calls from other threads go through g_idle_add.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <vector>

#include "app/icon.h"
#include "util/log.h"
#include "util/open.h"
#include "util/result.h"
#include "vandrel/tray.h"

namespace vandrel {
namespace {

const char* const kIconNames[] = {"vandrel-running", "vandrel-syncing1", "vandrel-syncing2",
                                  "vandrel-syncing3", "vandrel-syncing4"};

// Runs fn on the GTK main thread.
void OnMainThread(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        try {
          (*f)();
        } catch (...) {
          util::LogError("application", "a tray update could not be made");
        }
        delete f;
        return G_SOURCE_REMOVE;
      },
      task);
}

// Offers the desktop's choice of program for a file and starts the one chosen.
util::Status ChooseAndOpen(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GtkWidget* dialog = gtk_app_chooser_dialog_new(nullptr, GTK_DIALOG_MODAL, file);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  util::Status result = util::Error("no program was chosen");
  if (response == GTK_RESPONSE_OK) {
    GAppInfo* app = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog));
    if (app != nullptr) {
      GList* files = g_list_append(nullptr, file);
      GError* error = nullptr;
      if (g_app_info_launch(app, files, nullptr, &error)) {
        result = util::Ok();
      } else {
        result = util::Error(error != nullptr ? error->message : "the program did not start");
        g_clear_error(&error);
      }
      g_list_free(files);
      g_object_unref(app);
    }
  }
  gtk_widget_destroy(dialog);
  g_object_unref(file);
  return result;
}

class AppIndicatorTray : public Tray {
 public:
  explicit AppIndicatorTray(std::string icon_dir) : icon_dir_(std::move(icon_dir)) {
    menu_ = gtk_menu_new();
    // Without a tray host of its own kind the indicator shows a plain status icon, and on every
    // icon change it looks this folder up in the icon theme's search path; when the folder is
    // not listed, that lookup reads on past the end of the list and can crash. Listed first,
    // it is always found inside the list.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_dir_.c_str());
    indicator_ = app_indicator_new_with_path(
        "vandrel", kIconNames[0], APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    util::SetOpenWithHandler([](const std::string& path) {
      auto done = std::make_shared<std::promise<util::Status>>();
      auto result = done->get_future();
      OnMainThread([path, done] { done->set_value(ChooseAndOpen(path)); });
      return result.get();
    });
  }

  ~AppIndicatorTray() override {
    util::SetOpenWithHandler(nullptr);
    g_object_unref(indicator_);
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);
  }

  void SetIcon(int frame) override {
    if (frame < 0 || frame > 4) return;
    OnMainThread(
        [this, frame] { app_indicator_set_icon_full(indicator_, kIconNames[frame], "Vandrel"); });
  }

  void SetTooltip(const std::string& text) override {
    OnMainThread([this, text] { app_indicator_set_title(indicator_, text.c_str()); });
  }

  void AddItem(const std::string& title, std::function<void()> on_click) override {
    GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
    gtk_widget_set_tooltip_text(item, title.c_str());
    clicks_.push_back(std::move(on_click));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       auto* f = static_cast<std::function<void()>*>(data);
                       try {
                         (*f)();
                       } catch (...) {
                         util::LogError("application", "a tray menu item could not be run");
                       }
                     }),
                     &clicks_.back());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }

  int AddCheckItem(const std::string& title, bool checked,
                   std::function<void(bool)> on_toggle) override {
    GtkWidget* item = gtk_check_menu_item_new_with_label(title.c_str());
    gtk_widget_set_tooltip_text(item, title.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
    toggles_.push_back(std::move(on_toggle));
    gulong handler =
        g_signal_connect(item, "toggled", G_CALLBACK(+[](GtkCheckMenuItem* check, gpointer data) {
                           auto* f = static_cast<std::function<void(bool)>*>(data);
                           try {
                             (*f)(gtk_check_menu_item_get_active(check) != FALSE);
                           } catch (...) {
                             util::LogError("application", "a tray check item could not be run");
                           }
                         }),
                         &toggles_.back());
    checks_.push_back({item, handler});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    return static_cast<int>(checks_.size()) - 1;
  }

  void SetChecked(int item, bool checked) override {
    OnMainThread([this, item, checked] {
      if (item < 0 || static_cast<size_t>(item) >= checks_.size()) return;
      CheckItem check = checks_[static_cast<size_t>(item)];
      // Showing a state is no click: the item's handler stays quiet.
      g_signal_handler_block(check.widget, check.handler);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(check.widget), checked);
      g_signal_handler_unblock(check.widget, check.handler);
    });
  }

  void AddSeparator() override {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  }

  void Quit() override {
    OnMainThread([] { gtk_main_quit(); });
  }

  void Run(const std::function<void()>& on_ready) override {
    on_ready();
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    gtk_main();
  }

 private:
  struct CheckItem {
    GtkWidget* widget;
    gulong handler;
  };

  std::string icon_dir_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  // Stable addresses for the signal handlers.
  std::list<std::function<void()>> clicks_;
  std::list<std::function<void(bool)>> toggles_;
  std::vector<CheckItem> checks_;
};

// The icons go into a private folder that the indicator reads as its icon theme path.
std::string WriteIcons() {
  const char* runtime = g_get_user_runtime_dir();
  std::string tmpl = fmt::format("{}/vandrel-icons-XXXXXX", runtime != nullptr ? runtime : "/tmp");
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  for (int frame = 0; frame < 5; ++frame) {
    std::ofstream out(fmt::format("{}/{}.png", tmpl, kIconNames[frame]), std::ios::binary);
    std::string_view png = app::IconPng(frame);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
  }
  return tmpl;
}

}  // namespace

std::unique_ptr<Tray> MakeAppIndicatorTray() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  std::string icon_dir = WriteIcons();
  if (icon_dir.empty()) return nullptr;
  return std::make_unique<AppIndicatorTray>(icon_dir);
}

}  // namespace vandrel
