#include "server/progress.h"

#include <algorithm>
#include <atomic>

#include "server/hub.h"
#include "util/log.h"

namespace vandrel::server {
namespace {

// At most this often per job; the page needs no more to show a count moving.
constexpr auto kInterval = std::chrono::milliseconds(250);

struct ProgressMessage {
  uint64_t transactionNr = 0;
  std::string message = "IMPORT_PROGRESS";
  importProgress progress;
  VANDREL_JSON_FIELDS(ProgressMessage, transactionNr, message, progress)
};

std::atomic<uint64_t> last_job{0};

}  // namespace

ProgressJob::ProgressJob(std::string source) {
  state_.job = ++last_job;
  state_.source = std::move(source);
}

ProgressJob::~ProgressJob() {
  std::lock_guard lock(mu_);
  if (state_.found == 0 && sent_ == std::chrono::steady_clock::time_point{}) return;
  state_.finished = true;
  state_.waiting = 0;
  SendLocked(true);
}

void ProgressJob::Found(int64_t files) {
  std::lock_guard lock(mu_);
  state_.found += files;
  // Files that were still arriving at the last walk are among these.
  state_.waiting = std::max<int64_t>(0, state_.waiting - files);
  SendLocked(false);
}

void ProgressJob::Imported(const std::string& relFolder) {
  std::lock_guard lock(mu_);
  ++state_.done;
  state_.folder = relFolder;
  SendLocked(false);
}

void ProgressJob::Failed(const std::string& relPath, const util::Error& why) {
  std::lock_guard lock(mu_);
  ++state_.done;
  ++state_.failed;
  if (state_.failures.size() < kListedFailures) state_.failures.push_back({relPath, why.message});
  SendLocked(false);
}

void ProgressJob::Waiting(int64_t files) {
  std::lock_guard lock(mu_);
  // A walk that met nothing tells the browsers nothing.
  if (files == state_.waiting && state_.found == 0) return;
  state_.waiting = files;
  SendLocked(false);
}

void ProgressJob::SendLocked(bool final) {
  // A state not sent now goes out with a later one, at the latest with the last.
  auto now = std::chrono::steady_clock::now();
  if (!final && now - sent_ < kInterval) return;
  auto text = util::EncodeJson(ProgressMessage{0, "IMPORT_PROGRESS", state_});
  if (!text) {
    util::LogError("webServer", "progress message cannot be marshaled", text.error());
    return;
  }
  wsHub.Broadcast(std::move(*text));
  sent_ = now;
}

}  // namespace vandrel::server
