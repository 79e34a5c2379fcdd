// The active store's settings and tray captions, shared by the whole process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/shared.h"

namespace vandrel::app {

// The active store's settings, plus the store names of the configuration.
struct StgType {
  std::string displayGrid;
  std::string displayList;
  std::string fileNameMethod;
  std::string fileNameTagSeparator;
  uint64_t hardLinks = 0;
  std::string language;
  uint64_t limit = 0;
  std::optional<std::vector<uint64_t>> objectIdsPinned;  // null until a row is read
  uint64_t openOnStart = 0;
  uint64_t openWith = 0;
  uint64_t showTagsPopular = 0;
  uint64_t showTips = 0;
  uint64_t showUploadsAfterDrop = 0;
  uint64_t showUploadsAfterImport = 0;
  std::string tagOrderMethod;
  uint64_t updateOnStart = 0;
  uint64_t versions = 0;
  uint64_t versionWait = 0;
  std::string appVersion;
  std::string instanceActive;
  std::optional<std::vector<std::string>> instances;
  VANDREL_JSON_FIELDS(StgType, displayGrid, displayList, fileNameMethod, fileNameTagSeparator,
                      hardLinks, language, limit, objectIdsPinned, openOnStart, openWith,
                      showTagsPopular, showTips, showUploadsAfterDrop, showUploadsAfterImport,
                      tagOrderMethod, updateOnStart, versions, versionWait, appVersion,
                      instanceActive, instances)
};

// The tray's texts in the active store's language.
struct capType {
  std::string appName;
  std::string openApp;
  std::string openConfig;
  std::string openLog;
  std::string openInstance;
  std::string openImport;
  std::string switchInstance;  // "{INSTANCE_NAME}" stands for the store's name
  std::string quit;
  // Not in every caption file: one written before the switch existed shows it in English.
  std::string startAtLogin = "Start Vandrel when I log in";
  VANDREL_JSON_FIELDS(capType, appName, openApp, openConfig, openLog, openInstance, openImport,
                      switchInstance, quit, startAtLogin)
};

extern util::Shared<StgType> Stg;
extern util::Shared<capType> Cap;

}  // namespace vandrel::app
