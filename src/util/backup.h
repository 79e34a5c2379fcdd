// Weekly and monthly copies of a database, beside it.
#pragma once

#include <string>

#include "util/result.h"

namespace vandrel::util {

// Renews "<database>.weekly" when it is at least 604800 seconds old (by its modification time)
// or missing, then "<database>.monthly" at 2678400 seconds. A copy holds everything committed,
// also what still sits in the write-ahead log, and replaces the old one whole. A failed weekly
// copy is returned before the monthly one is tried.
Status DbBackup(const std::string& database);

// Writes a consistent copy of the database at src to dst through SQLite's online backup,
// beside dst under a temporary name and renamed over it.
Status BackupDatabase(const std::string& src, const std::string& dst);

}  // namespace vandrel::util
