// The configuration file reader: each input is the content of the configuration file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/config.h"
#include "fuzz/fuzz_store.h"
#include "util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vandrel;
  static const testing::TempDir dir;
  static const std::string path = dir.Sub("config.json");
  testing::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size));
  app::Cfg.Set(app::DefaultConfig());
  if (app::ReadConfigurationFile(path)) {
    // What was read is written back as the record it is.
    if (auto text = util::EncodeJson(app::Cfg.Get()); !text) fuzz::Die(text.error().message);
  }
  // The file may raise the log's thresholds; the next input starts from the defaults.
  util::SetLogThresholds(util::DefaultLogLevels());
  return 0;
}
