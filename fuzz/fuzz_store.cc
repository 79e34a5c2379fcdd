#include "fuzz/fuzz_store.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/config.h"
#include "setting/setting.h"
#include "util/open.h"

namespace vandrel::fuzz {
namespace fs = std::filesystem;

namespace {

// The store's folders as Path names them, each with the name of its copy in the snapshot.
std::vector<std::pair<std::string, std::string>> StoreFolders() {
  app::pathType p = app::Path.Get();
  return {{p.Files, "files"},
          {p.Thumbnails, "thumbnails"},
          {p.Export, "export"},
          {p.Import, "import"},
          {p.Temp, "temp"}};
}

// libFuzzer's timer signal can interrupt a copy, which the library does not resume; it starts
// over.
void Copy(const fs::path& from, const fs::path& to) {
  for (;;) {
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (!ec) return;
    if (ec != std::errc::interrupted) Die("copy " + from.string() + ": " + ec.message());
  }
}

// Copies `from` over `to`; without `from`, `to` goes.
void ReplaceFile(const std::string& from, const std::string& to) {
  fs::remove(to);
  if (fs::exists(from)) Copy(from, to);
}

}  // namespace

void Die(const std::string& what) {
  std::fprintf(stderr, "fuzz target: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

void PrepareProcess() {
  if (!fs::exists("templates/store.db") || !fs::is_directory("texts") || !fs::is_directory("www")) {
    Die("run from the checkout's root after a build (templates/store.db is made by the build)");
  }
  static const testing::TempDir no_programs;
  ::setenv("PATH", no_programs.path().c_str(), 1);
  // Start at login writes into the configuration folder: a scratch one, never the user's.
  static const testing::TempDir config_home;
  ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
  // Without a desktop a web address is printed rather than opened.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  util::SetOpenWithHandler([](const std::string&) { return util::Ok(); });
}

FuzzStore::FuzzStore() {
  testing::UseTestStore(store_);
  app::Cfg.Update([&](app::cfgType& c) {
    c.instances = {{"main", store_.path(), false}};
    c.instanceActive = "main";
  });
  if (auto st = setting::Read("*"); !st) Die(st.error().message);
}

void FuzzStore::Snapshot() {
  std::string db = app::Path.Get().Database;
  for (const char* suffix : {"", "-wal"})
    ReplaceFile(db + suffix, snapshot_.Sub("store.db") + suffix);
  for (const auto& [dir, name] : StoreFolders()) {
    fs::remove_all(snapshot_.Sub(name));
    Copy(dir, snapshot_.Sub(name));
  }
}

void FuzzStore::Restore() {
  std::string db = app::Path.Get().Database;
  fs::remove(db + "-shm");
  for (const char* suffix : {"", "-wal"})
    ReplaceFile(snapshot_.Sub("store.db") + suffix, db + suffix);
  for (const auto& [dir, name] : StoreFolders()) {
    // The folder itself stays, so a watch on it stays valid.
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    Copy(snapshot_.Sub(name), dir);
  }
  // Requests may have changed the settings and the active store's name.
  app::Cfg.Update([](app::cfgType& c) { c.instanceActive = "main"; });
  if (auto st = setting::Read("*"); !st) Die(st.error().message);
}

}  // namespace vandrel::fuzz
