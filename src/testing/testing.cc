/*
 * Gives tests a scratch directory that is removed again, whole-file read and write helpers, and a
 * store set up inside such a directory. The store's paths live in the shared app::Path, so setting
 * up another store replaces the paths of the one before.
 */
#include "testing/testing.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/config.h"
#include "util/fs.h"

namespace vandrel::testing {

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so it needs a writable string, and path_ is taken only
  // afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vandrel-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failed removal without throwing, which in a destructor
  // would end the process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void UseTestStore(const TempDir& dir) {
  // The source is a relative path: tests must run from the directory that holds templates/.
  std::filesystem::copy_file("templates/store.db", dir.Sub("store.db"),
                             std::filesystem::copy_options::overwrite_existing);
  app::Path.Update([&](app::pathType& p) {
    p.Work = dir.path();
    p.Instance = dir.path();
    p.Database = dir.Sub("store.db");
    p.Files = dir.Sub("files");
    p.Thumbnails = dir.Sub("thumbnails");
    p.Export = dir.Sub("export");
    p.Import = dir.Sub("import");
    p.Temp = dir.Sub("temp");
    for (const auto* d : {&p.Files, &p.Thumbnails, &p.Export, &p.Import, &p.Temp}) {
      std::filesystem::create_directories(*d);
    }
  });
}

}  // namespace vandrel::testing
