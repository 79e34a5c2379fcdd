// Room kept on the active store's disk for the requests that make room there: on a full disk
// SQLite cannot commit even a deletion without a little room for its write-ahead log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/json_request.h"
#include "util/database.h"

namespace vandrel::app {

struct ReserveOptions {
  // The room kept: many times what trashing or deleting an object needs to commit (its pages
  // in the write-ahead log).
  uint64_t bytes = uint64_t{4} << 20;
};

// The reserve's file in a store's folder.
inline constexpr char kReserveName[] = "reserve";

// Makes the reserve of the store in folder `instance` as far as its disk has room, and keeps it
// as the active store's. A reserve that cannot be made is logged; the store works without it.
void ReserveLoad(const std::string& instance, const ReserveOptions& options);
// Forgets the active store's reserve (its file stays in the store).
void ReserveUnload();

// Runs `request`, one that makes room on the active store's disk (a trash, a deletion). When it
// fails for lack of room, the reserve is given back (logged as a warning) and the request runs
// once more. Once a request succeeded while the reserve was not whole, or the disk had less room
// left than the reserve's size, db's write-ahead log is truncated and the reserve grown again as
// far as the disk has room (logged when it is whole).
// Without a loaded reserve the request just runs. The request must be one that can run again
// after a failure (its transaction rolled back).
HandlerResult MakeRoom(util::Db& db, const std::function<HandlerResult()>& request);

}  // namespace vandrel::app
