// The file-system change notifier behind the watcher (internal to the server package).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "util/result.h"

namespace vandrel::server {

// Operation codes of change events.
inline constexpr int kCreated = 1;
inline constexpr int kWritten = 2;
inline constexpr int kRemoved = 4;
inline constexpr int kRenamed = 8;
inline constexpr int kAttributes = 16;

struct ChangeEvent {
  std::string path;       // the watched folder joined with the entry's name
  int op = 0;             // one of the codes above
  bool overflow = false;  // events were lost; path and op are empty
};

// Watches folders (their direct entries only) and delivers their change events.
class Notifier {
 public:
  static util::Result<std::unique_ptr<Notifier>> Create();
  virtual ~Notifier() = default;
  // Watches a folder; a failure is not reported. Safe from any thread.
  virtual void Add(const std::string& dir) = 0;
  // Waits for the next event; nothing once Close was called.
  virtual std::optional<ChangeEvent> Next() = 0;
  // Ends the delivery; Next returns nothing from then on. Safe from any thread.
  virtual void Close() = 0;
};

}  // namespace vandrel::server
