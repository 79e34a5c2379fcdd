#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/config.h"
#include "app/database.h"
#include "app/records.h"
#include "app/reserve.h"
#include "caption/caption.h"
#include "decoder/decoder.h"
#include "index/index.h"
#include "object/object.h"
#include "server/http.h"
#include "server/hub.h"
#include "server/progress.h"
#include "server/server.h"
#include "server/store_handles.h"
#include "server/watcher.h"
#include "setting/setting.h"
#include "tag/tag.h"
#include "upgrade/upgrade.h"
#include "util/backup.h"
#include "util/log.h"

namespace vandrel::server {
namespace {

// A message the system sends on its own.
struct Unrequested {
  uint64_t transactionNr = 0;
  std::string message;
  VANDREL_JSON_FIELDS(Unrequested, transactionNr, message)
};

// True once the first store load of Start succeeded.
std::atomic<bool> started{false};
// Loads come from start-up, the tray and settings requests; they run one at a time.
std::recursive_mutex load_mu;
// Makes the thumbnails the loaded store lacks, then extracts the text of stored files as they
// come; stopped and joined by every unload.
std::jthread thumbnail_maker;

// How often the text extraction looks for new work when it has none.
constexpr std::chrono::milliseconds kTextPoll{1000};

// Brings the texts of the objects another program renamed, deleted or gave a new content in line
// with them (a content search would do it first otherwise).
void ApplyStaleTexts(util::Db& db) {
  auto applied = object::ApplyStaleTexts_db(db);
  if (!applied) {
    util::LogWarning("application", "texts of changed objects not brought in line",
                     applied.error());
  } else if (*applied > 0) {
    util::LogInfo(
        "application",
        fmt::format("texts of {} objects changed from outside brought in line", *applied));
  }
}

// Extracts the text files wait for until stop: a pass over the queue, then a look every so
// often for what was stored since, and for objects changed from outside.
void ExtractTexts(std::stop_token stop) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 15);
  if (auto st = object::QueueMissingText(stop); !st) {
    util::LogWarning("application", "finding the objects without text failed", st.error());
  }
  auto db = app::DbInit();
  if (!db) {
    util::LogWarning("application", "text extraction cannot open the store", db.error());
    return;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  object::TextPassState state;
  while (!stop.stop_requested()) {
    ApplyStaleTexts(*db);
    // Previews the person asked to be tried again.
    if (auto made = object::MakeRetriedPreviews(*db, stop); !made) {
      util::LogWarning("application", "previews tried again failed", made.error());
    }
    {
      ProgressJob progress("text");
      auto done =
          object::ExtractWaitingText(*db, stop, object::TextPassOptions{}, state, &progress);
      if (!done) util::LogWarning("application", "text extraction failed", done.error());
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, kTextPoll, [] { return false; });
  }
}

// Starts making the missing thumbnails in the background, below the priority of everything
// the user waits for, and the text extraction after them, lower still.
void StartThumbnailMaker() {
  thumbnail_maker = std::jthread([](std::stop_token stop) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    auto made = object::MakeMissingThumbnails(stop);
    if (!made) {
      util::LogWarning("application", "making missing thumbnails failed", made.error());
    } else if (*made > 0) {
      util::LogInfo("application", fmt::format("{} missing thumbnails made", *made));
    }
    ExtractTexts(stop);
  });
}

// Clean-up of the export and temp folders, at load (starting) and unload.
void cleanUpDirs(bool starting) {
  std::vector<std::string> dirs;
  if (auto st = object::CleanUpExportDir(starting, dirs); !st) {
    util::LogWarning("application", "problem during clean up of export directory", st.error());
    return;
  }
  for (const auto& dir : dirs) fsWatcher.add(dir);
  if (auto st = object::CleanUpTempDir(); !st) {
    util::LogWarning("application", "problem during clean up of temp directory", st.error());
  }
}

void instanceUnload() {
  util::LogInfo("application", "# unloading active instance");
  thumbnail_maker.request_stop();
  // Jobs in progress get a bounded time; the rest are ended with their workers.
  decoder::StopPool();
  thumbnail_maker = {};
  fsWatcher.stop();
  CloseStoreHandles();
  index::Unload();
  app::ReserveUnload();
  cleanUpDirs(false);
  util::LogInfo("application", "# unloading complete");
}

// One worker per core, fewer where the configuration says so.
void ConfigureDecoders(const app::cfgType& cfg) {
  decoder::PoolOptions options;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  options.max_workers = static_cast<int>(
      cfg.decoderWorkers == 0 ? cores : std::min<uint64_t>(cfg.decoderWorkers, cores));
  decoder::ConfigurePool(options);
}

}  // namespace

util::Status Start(const std::string& instance_name) {
  wsHub.Start();
  ConfigureDecoders(app::Cfg.Get());
  uint64_t configured = app::Cfg.Get().webPort;
  int port = configured > 65535 ? -1 : static_cast<int>(configured);
  auto listening =
      port < 0 ? util::Result<int>(util::Error(fmt::format("port {} is out of range", configured)))
               : HttpStart(port);
  if (!listening) {
    if (configured == 0) {
      util::LogError("application", "failed to register listener for server", listening.error());
      return listening.error();
    }
    // The server goes on, on another port: a warning, not an error.
    util::LogWarning("application",
                     "failed to register listener on defined port, will attempt to get a port "
                     "from the OS",
                     listening.error());
    listening = HttpStart(0);
    if (!listening) {
      util::LogError("application", "failed to register listener for server on second attempt",
                     listening.error());
      return listening.error();
    }
  }
  app::PortUsed = *listening;
  util::LogInfo("webServer", fmt::format("starting on port {}", *listening));
  VANDREL_TRY(InstanceLoad(instance_name));
  started = true;
  return util::Ok();
}

bool Stop() {
  if (started) {
    instanceUnload();
  } else {
    // A first load that failed half-way may have started the watcher; its threads must end
    // before the process does, and its database handles close before the process's records go.
    fsWatcher.stop();
    CloseStoreHandles();
  }
  util::LogInfo("webServer", "stopping");
  if (!HttpRunning()) {
    util::LogInfo("webServer", "already stopped");
    wsHub.Stop();
    return true;
  }
  bool stopped = HttpStop(1000);
  wsHub.Stop();
  return stopped;
}

util::Status InstanceLoad(const std::string& instance_name) {
  std::lock_guard lock(load_mu);
  // A name that is not configured leaves the loaded store working.
  VANDREL_TRY(app::FindInstance(instance_name));
  if (started) instanceUnload();
  VANDREL_TRY(fsWatcher.init());
  fsWatcher.run();
  VANDREL_TRY(app::InstancePrepare(instance_name));
  app::pathType path = app::Path.Get();
  util::LogInfo("application", instance_name.empty()
                                   ? std::string("# loading first instance")
                                   : fmt::format("# loading instance '{}'", instance_name));
  util::LogInfo("application", fmt::format("instance path: '{}'", path.Instance));
  util::LogInfo("application", fmt::format("work path: '{}'", path.Work));

  VANDREL_TRY(util::DbBackup(app::Path.Get().Database));
  VANDREL_TRY(setting::Read("*"));
  std::string recorded = app::Stg.Get().appVersion;
  if (recorded != app::AppVersion) {
    util::LogInfo("application",
                  fmt::format("version discrepancy found (app: {}, DB: {}), attempting upgrade",
                              app::AppVersion, recorded));
    VANDREL_TRY(upgrade::Run());
    VANDREL_TRY(setting::Read("*"));
  }
  {
    // A text index made anew shows in the pages as reading does.
    ProgressJob progress("text");
    int64_t reported = 0;
    VANDREL_TRY(upgrade::EnsureIndexes([&](int64_t done, int64_t total) {
      if (done == 0) progress.Found(total);
      for (; reported < done; ++reported) progress.Imported("");
    }));
  }
  if (auto db = app::DbInit(); db) {
    ApplyStaleTexts(*db);
  } else {
    util::LogWarning("application", "texts of changed objects not brought in line", db.error());
  }
  // Retrieval reads the database until the index is built, while the load goes on.
  index::Load(path.Database);
  OpenStoreHandles(path.Database);

  VANDREL_ASSIGN_OR_RETURN(std::string captions, caption::ReadFromFile());
  VANDREL_ASSIGN_OR_RETURN(app::capType cap, caption::DecodeTray(captions));
  app::Cap.Set(std::move(cap));

  // Before the import folder is watched: a walk would be making files of the kind it deletes.
  object::RemoveLeftovers();
  // Before anything is decoded: a content that took the program down is not tried again.
  if (auto db = app::DbInit(); db) {
    if (auto st = object::RecordInterruptedDecoding(*db); !st) {
      util::LogWarning("application", "contents left being decoded could not be recorded",
                       st.error());
    }
  }
  fsWatcher.add(path.Import);
  cleanUpDirs(true);
  if (auto st = object::PruneOpenRecords(); !st) {
    util::LogWarning("application", "object clean up failed", st.error());
  }
  if (auto st = tag::DeleteUnusedTags(); !st) {
    util::LogWarning("application", "tag clean up failed", st.error());
  }
  // After the load's own writes, before the imports that may fill the disk.
  app::ReserveLoad(path.Instance, app::ReserveOptions{});
  fsWatcher.StartInitialImport(path.Import);
  StartThumbnailMaker();

  util::LogInfo("application", "# loading complete");
  return util::Ok();
}

void BroadcastMessage(std::string_view message) { wsHub.Broadcast(wsUnrequestedResponse(message)); }

std::string wsUnrequestedResponse(std::string_view message) {
  auto text = util::EncodeJson(Unrequested{0, std::string(message)});
  if (!text) {
    util::LogFatalError("webServer", "unrequested message cannot be marshaled", text.error());
    return "{}";
  }
  return *text;
}

}  // namespace vandrel::server
