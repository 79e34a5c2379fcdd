#include "vandrel/startup.h"

#include <fmt/format.h>
#include <getopt.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/config.h"
#include "app/lock.h"
#include "app/records.h"
#include "server/server.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/open.h"
#include "vandrel/tray.h"
#include "vandrel/tray_menu.h"

namespace vandrel {
namespace {

constexpr const char* kUsage =
    "Usage: vandrel [-instance NAME]\n"
    "  -instance string\n"
    "    \tInstance to use from configuration file\n";

struct Options {
  std::string instance;
};

// Accepts "-instance NAME", "-instance=NAME", "--instance NAME" and "--instance=NAME".
Options ParseOptions(int argc, char** argv) {
  static const struct option kLong[] = {
      {"instance", required_argument, nullptr, 'i'},
      {"help", no_argument, nullptr, 'h'},
      {"h", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  Options opts;
  opterr = 0;
  for (;;) {
    int c = getopt_long_only(argc, argv, "", kLong, nullptr);
    if (c == -1) break;
    if (c == 'i') {
      opts.instance = optarg;
    } else if (c == 'h') {
      std::fputs(kUsage, stderr);
      std::exit(0);
    } else {
      std::fprintf(stderr, "invalid option: %s\n", argv[optind - 1]);
      std::fputs(kUsage, stderr);
      std::exit(2);
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "unexpected argument: %s\n", argv[optind]);
    std::fputs(kUsage, stderr);
    std::exit(2);
  }
  return opts;
}

// Portable mode when "config.json" lies in the working directory; else ~/Vandrel, made with
// the configuration template on first start.
util::Result<std::string> WorkDir(const std::string& exec_dir) {
  struct stat st {};
  if (::stat("config.json", &st) == 0) return exec_dir;
  VANDREL_ASSIGN_OR_RETURN(std::string home, util::GetHomeDir());
  std::string work = util::JoinPath(home, "Vandrel");
  VANDREL_TRY(util::CheckCreateDir(work));
  VANDREL_TRY(util::CheckCreateFile(util::JoinPath(work, "config.json"),
                                    app::DataFile("templates/config.json")));
  return work;
}

// Whether the server stopped within its deadline; threads it left behind forbid a normal exit.
bool server_stopped = true;

[[noreturn]] void EndProcess(int code) {
  std::fflush(stdout);
  if (server_stopped) std::exit(code);
  std::_Exit(code);
}

}  // namespace

void exitPremature(const util::Error& err) {
  std::printf("### application exited prematurely, error: %s ###\n", err.message.c_str());
  std::fflush(stdout);
  std::exit(1);
}

void exitClean(bool stop_application) {
  server_stopped = server::Stop();
  util::LogInfo("application", "### Vandrel environment unloaded, stopping now ###\n");
  util::LogFileClose();
  app::LockFileClose();
  if (stop_application) EndProcess(0);
}

void exitFailed() {
  exitClean(false);
  EndProcess(1);
}

int Main(int argc, char** argv) {
  // Before any thread starts: the quit signals are taken by the tray's signal task, and a
  // browser that went away must not end the process.
  BlockQuitSignals();
  std::signal(SIGPIPE, SIG_IGN);
  // A person's files, catalogue, log and lock are theirs alone, including what SQLite, the
  // thumbnailer and the web server create.
  ::umask(077);
  Options opts = ParseOptions(argc, argv);

  auto program = util::ExecutablePath();
  if (!program) exitPremature(program.error());
  std::string exec_dir = util::DirName(*program);
  app::Path.Update([&](app::pathType& p) {
    p.Program = *program;
    p.Exec = exec_dir;
    p.Data = app::FindDataDir(exec_dir);
  });

  auto work = WorkDir(exec_dir);
  if (!work) exitPremature(work.error());
  app::Path.Update([&](app::pathType& p) { p.Work = *work; });
  app::ConfigFilePath = util::JoinPath(*work, "config.json");
  app::LogFilePath = util::JoinPath(*work, "application.log");

  // The log of a process that runs already is that process's to rotate.
  auto rotation = app::LockFileHeld() ? util::LogRotation::kNever : util::LogRotation::kIfLarge;
  if (auto st = util::LogFileOpen(app::LogFilePath, rotation); !st) {
    util::LogFatalError("application",
                        fmt::format("could not open log file '{}'", app::LogFilePath), st.error());
    exitPremature(st.error());
  }
  if (auto st = app::ReadConfigurationFile(app::ConfigFilePath); !st) {
    util::LogFatalError("application", "failed to read configuration file", st.error());
    exitPremature(st.error());
  }
  util::LogInfo("application", "### Vandrel environment loaded, starting now ###");
  util::LogInfo("application", fmt::format("configuration file: '{}'", app::ConfigFilePath));
  util::LogInfo("application", fmt::format("log file: '{}'", app::LogFilePath));

  auto running_port = app::LockFileDeleteOrGetPort();
  if (!running_port) {
    util::LogFatalError("application", "failed to check lock file", running_port.error());
    exitFailed();
  }
  if (*running_port != 0) {
    util::LogInfo("application", "already running, opening URL then quit");
    (void)util::OpenRessource(fmt::format("http://localhost:{}", *running_port), false);
    exitClean(true);
  }
  if (auto st = server::Start(opts.instance); !st) {
    util::LogFatalError("application", "could not start server backend", st.error());
    exitFailed();
  }
  if (auto st = app::LockFileCreateAndKeepOpen(); !st) {
    util::LogFatalError("application", "failed to create lock file", st.error());
    exitFailed();
  }
  if (app::Stg.Get().openOnStart == 1) {
    std::string url = fmt::format("http://localhost:{}", app::PortUsed.load());
    // Without a browser the program still serves: the address is printed, and the tray opens
    // it later.
    if (auto st = util::OpenRessource(url, false); !st) {
      util::LogWarning("application", "failed to open " + url, st.error());
      std::printf("open %s in your browser\n", url.c_str());
      std::fflush(stdout);
    }
  }

  std::unique_ptr<Tray> tray = MakeTray();
  tray->Run([&] { onSystrayReady(*tray); });
  // onSystrayQuit: the tray's loop has ended.
  exitClean(false);
  StopTrayTasks();
  tray.reset();
  EndProcess(0);
}

}  // namespace vandrel
