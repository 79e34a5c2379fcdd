#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/config.h"
#include "autostart/autostart.h"
#include "util/fs.h"

namespace vandrel::autostart {
namespace {

std::mutex handler_mu;
std::function<void(bool)> change_handler;

// A desktop entry's string value: backslashes doubled; a line break cannot be written.
util::Result<std::string> StringValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return util::Error(fmt::format("'{}' cannot be written into a desktop entry", text));
    }
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One argument of Exec, always quoted: the characters special inside quotes get a backslash
// and a percent sign is doubled, so no path is read as a field code or split.
util::Result<std::string> ExecArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return StringValue(quoted);
}

util::Result<std::string> EntryText() {
  app::pathType paths = app::Path.Get();
  VANDREL_ASSIGN_OR_RETURN(std::string exec, ExecArgument(paths.Program));
  // Once the program is removed, the session skips the entry instead of failing to start it.
  VANDREL_ASSIGN_OR_RETURN(std::string try_exec, StringValue(paths.Program));
  std::string text = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Vandrel\n"
      "Comment=Keep your files in tagged stores and find them in your browser\n"
      "TryExec={}\n"
      "Exec={}\n"
      "Icon=vandrel\n"
      "Terminal=false\n",
      try_exec, exec);
  if (paths.Data.empty()) {
    // A program run from a checkout reads its data folders from the working directory.
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return util::Error("working directory: " + ec.message());
    VANDREL_ASSIGN_OR_RETURN(std::string dir, StringValue(cwd.string()));
    text += "Path=" + dir + "\n";
  }
  return text;
}

void TellHandler(bool enabled) {
  std::function<void(bool)> handler;
  {
    std::lock_guard lock(handler_mu);
    handler = change_handler;
  }
  if (handler) handler(enabled);
}

}  // namespace

util::Result<std::string> EntryPath() {
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    VANDREL_ASSIGN_OR_RETURN(std::string home, util::GetHomeDir());
    config = util::JoinPath(home, ".config");
  }
  return util::JoinPath(config, "autostart", "vandrel.desktop");
}

util::Result<bool> Enabled() {
  VANDREL_ASSIGN_OR_RETURN(std::string path, EntryPath());
  return util::Exists(path);
}

util::Status SetEnabled(bool enabled) {
  VANDREL_ASSIGN_OR_RETURN(std::string path, EntryPath());
  if (enabled) {
    VANDREL_ASSIGN_OR_RETURN(std::string text, EntryText());
    VANDREL_TRY(util::CheckCreateDir(util::DirName(path)));
    VANDREL_TRY(util::WriteFileAtomic(path, text));
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return util::ErrnoError("remove " + path);
  }
  TellHandler(enabled);
  return util::Ok();
}

void SetChangeHandler(std::function<void(bool)> handler) {
  std::lock_guard lock(handler_mu);
  change_handler = std::move(handler);
}

}  // namespace vandrel::autostart
