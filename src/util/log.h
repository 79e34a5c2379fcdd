// The log: one line per entry on standard output and, once open, in the log file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vandrel::util {

inline constexpr unsigned kLevelFatal = 0;
inline constexpr unsigned kLevelError = 1;
inline constexpr unsigned kLevelWarning = 2;
inline constexpr unsigned kLevelInfo = 3;

// The eight log contexts with their default threshold (errors only).
std::map<std::string, uint64_t> DefaultLogLevels();

// Replaces the per-context thresholds; a context without an entry has threshold 0.
void SetLogThresholds(std::map<std::string, uint64_t> thresholds);

// Writes one entry unless its context's threshold is below level; level 0 is never dropped.
// A fatal entry also shows the log file and posts the terminate signal into exitChan.
void Log(unsigned level, std::string_view context, std::string_view msg, const Error* err);

void LogFatalError(std::string_view context, std::string_view msg, const Error& err);
void LogFatalError(std::string_view context, std::string_view msg);
void LogError(std::string_view context, std::string_view msg, const Error& err);
void LogError(std::string_view context, std::string_view msg);
void LogWarning(std::string_view context, std::string_view msg, const Error& err);
void LogWarning(std::string_view context, std::string_view msg);
void LogInfo(std::string_view context, std::string_view msg);

enum class LogRotation { kIfLarge, kNever };

// Remembers path, rotates the file when it exceeds 10 MiB (unless told not to: a file another
// process writes must stay), and opens it for appending. Fails with the error of the existence
// check, the rotation or the open.
Status LogFileOpen(const std::string& path, LogRotation rotation = LogRotation::kIfLarge);

// Closes the log file; later entries reach standard output only.
void LogFileClose();

}  // namespace vandrel::util
