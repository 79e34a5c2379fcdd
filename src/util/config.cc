/*
 * Holds the process-wide configuration and paths, and turns an instance's entry in the
 * configuration into folders and a database on disk. Cfg gets its defaults during static
 * initialisation, ReadConfigurationFile replaces it with the decoded file, and InstancePrepare
 * then looks the instance up in it. InstancePrepare builds on Path's Exec, Data and Work, so these
 * must be set before it runs.
 */
#include "util/config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fs.h"
#include "util/log.h"

namespace vandrel::util {

// Must stay above cfg_defaults_set: globals of one source file are initialised from top to bottom,
// and that initialiser already calls Cfg.Set.
Shared<cfgType> Cfg;
Shared<pathType> Path;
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

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return ErrnoError("readlink /proc/self/exe");
  // readlink neither ends the text with a zero byte nor reports truncation, so a result that fills
  // all 4096 bytes counts as too long.
  if (static_cast<size_t>(n) >= buf.size()) return Error("executable path too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string FindDataDir(const std::string& exec_dir) {
  // The build passes the way from the install's program folder to its data folder.
  std::string dir = JoinPath(exec_dir, VANDREL_DATA_FROM_EXEC);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  return "";
}

std::string DataFile(std::string_view name) { return JoinPath(Path.Get().Data, name); }

cfgType DefaultConfig() {
  cfgType cfg;
  cfg.logLevel = DefaultLogLevels();
  return cfg;
}

Status ReadConfigurationFile(const std::string& path) {
  VANDREL_ASSIGN_OR_RETURN(std::string content, ReadFile(path));
  cfgType cfg = Cfg.Get();
  // Decoding works on a copy, so a file that fails to decode leaves Cfg and the log thresholds as
  // they were.
  VANDREL_TRY(DecodeJson(RemoveUtf8Bom(std::move(content)), cfg));
  SetLogThresholds(cfg.logLevel);
  Cfg.Set(std::move(cfg));
  return Ok();
}

Result<instanceType> FindInstance(const std::string& instance_name) {
  cfgType cfg = Cfg.Get();
  if (cfg.instances.empty()) return Error("no instances listed in the configuration file");
  if (instance_name.empty()) return cfg.instances.front();
  for (const auto& inst : cfg.instances) {
    if (inst.name == instance_name) return inst;
  }
  return Error(fmt::format("instance '{}' not found", instance_name));
}

Status InstancePrepare(const std::string& instance_name) {
  VANDREL_ASSIGN_OR_RETURN(instanceType entry, FindInstance(instance_name));

  std::string dir = entry.path;
  if (entry.relative) dir = Path.Get().Exec + "/" + dir;
  Path.Update([&](pathType& p) { p.Instance = dir; });
  if (size_t pos = dir.find("{HOMEDIR}"); pos != std::string::npos) {
    VANDREL_ASSIGN_OR_RETURN(std::string home, GetHomeDir());
    dir.replace(pos, std::string_view("{HOMEDIR}").size(), home);
  }
  dir = CleanPath(dir);
  pathType p = Path.Update([&](pathType& p) {
    p.Instance = dir;
    p.Database = JoinPath(dir, "store.db");
    p.Files = JoinPath(dir, "files");
    p.Thumbnails = JoinPath(dir, "thumbnails");
    return p;
  });
  // The instance folder comes first because the database and the other two folders lie inside it.
  VANDREL_TRY(CheckCreateDir(p.Instance));
  VANDREL_TRY(CheckCreateFile(p.Database, DataFile("templates/store.db")));
  VANDREL_TRY(CheckCreateDir(p.Files));
  VANDREL_TRY(CheckCreateDir(p.Thumbnails));

  p = Path.Update([&](pathType& p) {
    p.Export = JoinPath(p.Work, "export", entry.name);
    p.Import = JoinPath(p.Work, "import", entry.name);
    p.Temp = JoinPath(p.Work, "temp", entry.name);
    return p;
  });
  VANDREL_TRY(CheckCreateDir(p.Export));
  VANDREL_TRY(CheckCreateDir(p.Import));
  VANDREL_TRY(CheckCreateDir(p.Temp));

  // Reached only when every step above succeeded, so a failed call leaves instanceActive as it
  // was.
  Cfg.Update([&](cfgType& c) { c.instanceActive = entry.name; });
  return Ok();
}

}  // namespace vandrel::util
