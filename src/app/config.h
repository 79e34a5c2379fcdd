// The configuration file, the paths of the work directory and the active store, and the
// process-wide values set at start.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"
#include "util/shared.h"

namespace vandrel::app {

// The application's version; stores recorded with another version are upgraded.
inline constexpr std::string_view AppVersion = "1.4.0.0";

// One store of the configuration.
struct instanceType {
  std::string name;
  std::string path;       // may contain "{HOMEDIR}"
  bool relative = false;  // path is relative to the executable's directory
  VANDREL_JSON_FIELDS(instanceType, name, path, relative)
};

// The configuration file's record.
struct cfgType {
  std::string instanceActive;
  std::vector<instanceType> instances;
  std::map<std::string, uint64_t> logLevel;
  uint64_t webPort = 0;
  // Most decoder worker processes at once; 0 (or missing) takes one per core.
  uint64_t decoderWorkers = 0;
  VANDREL_JSON_FIELDS(cfgType, instanceActive, instances, logLevel, webPort, decoderWorkers)
};

// The work directory, the active store's folders and files, the executable and the data folder.
struct pathType {
  std::string Work;
  std::string Export;
  std::string Import;
  std::string Temp;
  std::string Instance;
  std::string Database;
  std::string Files;
  std::string Thumbnails;
  std::string Exec;     // the executable's directory
  std::string Program;  // the executable itself
  std::string Data;     // holds www/, texts/ and templates/; empty: the working directory
};

extern util::Shared<cfgType> Cfg;
extern util::Shared<pathType> Path;

// The web server's port; written once the server listens.
extern std::atomic<int> PortUsed;
// Set by start-up from the work directory.
extern std::string ConfigFilePath;
extern std::string LogFilePath;

// The data folder of an installed program, exec_dir's "../share/vandrel" (as the install rules
// lay it out), when that is a directory; else "", which reads the working directory's folders
// as a program started from a checkout does.
std::string FindDataDir(const std::string& exec_dir);

// A file or folder of the data folder, such as "www" or "templates/config.json".
std::string DataFile(std::string_view name);

// The configuration as it stands before the file is read: the default log thresholds.
cfgType DefaultConfig();

// Reads the file (a leading byte-order mark removed) and decodes it over the current Cfg:
// missing keys keep their values, "logLevel" entries merge into the thresholds. Sets the log
// thresholds. Fails with the read or decode error and leaves Cfg unchanged.
util::Status ReadConfigurationFile(const std::string& path);

// The store named instance_name (the first one for an empty name). Fails with
// "instance '<name>' not found" for an unknown name.
util::Result<instanceType> FindInstance(const std::string& instance_name);

// Selects the store named instance_name (the first one for an empty name), sets every path of
// the store, creates what is missing (the database from the data folder's
// "templates/store.db"), and records the store as active. Fails with "instance '<name>' not
// found" for an unknown name; a failure after the selection leaves Path partly updated.
util::Status InstancePrepare(const std::string& instance_name);

}  // namespace vandrel::app
