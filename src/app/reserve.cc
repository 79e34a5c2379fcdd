#include "app/reserve.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "util/fs.h"
#include "util/log.h"
#include "util/space_reserve.h"

namespace vandrel::app {
namespace {

std::mutex active_mu;
std::shared_ptr<util::SpaceReserve> active;  // guarded by active_mu

std::shared_ptr<util::SpaceReserve> Active() {
  std::lock_guard lock(active_mu);
  return active;
}

// Grows the reserve back as far as the disk has room, logging when it is whole.
void Fill(util::SpaceReserve& reserve) {
  auto added = reserve.Fill();
  if (!added) {
    util::LogWarning("application", "cannot make the store's reserve", added.error());
    return;
  }
  auto held = reserve.Held();
  if (*added > 0 && held && *held >= reserve.bytes()) {
    util::LogInfo("application", fmt::format("{} bytes kept in '{}' for making room",
                                             reserve.bytes(), reserve.path()));
  }
}

}  // namespace

void ReserveLoad(const std::string& instance, const ReserveOptions& options) {
  auto reserve =
      std::make_shared<util::SpaceReserve>(util::JoinPath(instance, kReserveName), options.bytes);
  Fill(*reserve);
  std::lock_guard lock(active_mu);
  active = std::move(reserve);
}

void ReserveUnload() {
  std::lock_guard lock(active_mu);
  active.reset();
}

HandlerResult MakeRoom(util::Db& db, const std::function<HandlerResult()>& request) {
  std::shared_ptr<util::SpaceReserve> reserve = Active();
  HandlerResult done = request();
  if (reserve == nullptr) return done;
  if (!done && done.error().is(util::Error::Code::kFull)) {
    // Tried again even when another request gave the reserve back already: its room may be left.
    if (auto given = reserve->GiveBack(); !given) {
      util::LogError("application", "cannot give back the store's reserve", given.error());
    } else if (*given > 0) {
      util::LogWarning("application",
                       fmt::format("the store's disk is full: the {} bytes kept in '{}' are "
                                   "given back to make room",
                                   *given, reserve->path()));
    }
    done = request();
  }
  if (!done) return done;
  auto held = reserve->Held();
  auto room = util::FreeSpace(util::DirName(reserve->path()));
  if (held && *held >= reserve->bytes() && room && *room >= reserve->bytes()) return done;
  // On a disk short of room: the log keeps the room its largest commit took until it is
  // truncated, and what was freed goes to the reserve first.
  if (auto st = db.TruncateWal(); !st) {
    util::LogWarning("database", "the write-ahead log could not be truncated", st.error());
  }
  Fill(*reserve);
  return done;
}

}  // namespace vandrel::app
