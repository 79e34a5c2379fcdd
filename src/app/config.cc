/*
 * Keeps the configuration and the paths in shared objects and turns one configured store into
 * folders and files on disk. ReadConfigurationFile fills Cfg, FindInstance looks an entry up in
 * it, and InstancePrepare resolves that entry's path, publishes the result in Path and creates
 * what is missing. Path's Work, Exec and Data are read here but not set, so they must be in place
 * before a store is prepared.
 */
#include "app/config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fs.h"
#include "util/log.h"

namespace vandrel::app {

util::Shared<cfgType> Cfg;
util::Shared<pathType> Path;
std::atomic<int> PortUsed{0};
std::string ConfigFilePath;
std::string LogFilePath;

namespace {
// The log's defaults hold before the file is read.
const bool cfg_defaults_set = [] {
  Cfg.Set(DefaultConfig());
  return true;
}();
}  // namespace

std::string FindDataDir(const std::string& exec_dir) {
  // The build passes the way from the install's program folder to its data folder.
  std::string dir = util::JoinPath(exec_dir, VANDREL_DATA_FROM_EXEC);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  return "";
}

std::string DataFile(std::string_view name) { return util::JoinPath(Path.Get().Data, name); }

cfgType DefaultConfig() {
  cfgType cfg;
  cfg.logLevel = util::DefaultLogLevels();
  return cfg;
}

util::Status ReadConfigurationFile(const std::string& path) {
  VANDREL_ASSIGN_OR_RETURN(std::string content, util::ReadFile(path));
  // Decoding works on a copy, so a file that fails halfway changes neither Cfg nor the log
  // thresholds.
  cfgType cfg = Cfg.Get();
  VANDREL_TRY(util::DecodeJson(util::RemoveUtf8Bom(std::move(content)), cfg));
  util::SetLogThresholds(cfg.logLevel);
  Cfg.Set(std::move(cfg));
  return util::Ok();
}

util::Result<instanceType> FindInstance(const std::string& instance_name) {
  cfgType cfg = Cfg.Get();
  if (cfg.instances.empty()) return util::Error("no instances listed in the configuration file");
  if (instance_name.empty()) return cfg.instances.front();
  // Names compare exactly, case included, and the first of two equal names wins.
  for (const auto& inst : cfg.instances) {
    if (inst.name == instance_name) return inst;
  }
  return util::Error(fmt::format("instance '{}' not found", instance_name));
}

util::Status InstancePrepare(const std::string& instance_name) {
  VANDREL_ASSIGN_OR_RETURN(instanceType entry, FindInstance(instance_name));

  std::string dir = entry.path;
  if (entry.relative) dir = Path.Get().Exec + "/" + dir;
  Path.Update([&](pathType& p) { p.Instance = dir; });
  // One placeholder is replaced, the first: with home "/h", "{HOMEDIR}/s-{HOMEDIR}" becomes
  // "/h/s-{HOMEDIR}".
  if (size_t pos = dir.find("{HOMEDIR}"); pos != std::string::npos) {
    VANDREL_ASSIGN_OR_RETURN(std::string home, util::GetHomeDir());
    dir.replace(pos, std::string_view("{HOMEDIR}").size(), home);
  }
  dir = util::CleanPath(dir);
  pathType p = Path.Update([&](pathType& p) {
    p.Instance = dir;
    p.Database = util::JoinPath(dir, "store.db");
    p.Files = util::JoinPath(dir, "files");
    p.Thumbnails = util::JoinPath(dir, "thumbnails");
    return p;
  });
  // The store's folder comes first because the database and both subfolders are created inside it.
  VANDREL_TRY(util::CheckCreateDir(p.Instance));
  VANDREL_TRY(util::CheckCreateFile(p.Database, DataFile("templates/store.db")));
  VANDREL_TRY(util::CheckCreateDir(p.Files));
  VANDREL_TRY(util::CheckCreateDir(p.Thumbnails));

  // Uses entry.name, since instance_name may be empty when the first store was chosen.
  p = Path.Update([&](pathType& p) {
    p.Export = util::JoinPath(p.Work, "export", entry.name);
    p.Import = util::JoinPath(p.Work, "import", entry.name);
    p.Temp = util::JoinPath(p.Work, "temp", entry.name);
    return p;
  });
  VANDREL_TRY(util::CheckCreateDir(p.Export));
  VANDREL_TRY(util::CheckCreateDir(p.Import));
  VANDREL_TRY(util::CheckCreateDir(p.Temp));

  // Comes last, so a store that could not be fully prepared is not recorded as active.
  Cfg.Update([&](cfgType& c) { c.instanceActive = entry.name; });
  return util::Ok();
}

}  // namespace vandrel::app
