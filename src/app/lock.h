// The single-instance lock file "application.lock" in the work directory: the serving process
// holds an exclusive advisory lock on it and records its port in it.
#pragma once

#include "util/result.h"

namespace vandrel::app {

// True when another process holds the lock. Changes nothing.
bool LockFileHeld();

// Returns the port of the process that holds the lock, or 0 when nobody does; a leftover lock
// file of an ended process is deleted. Fails when the file cannot be examined, or when it is
// held but holds no number.
util::Result<int> LockFileDeleteOrGetPort();

// Creates (or truncates) the lock file, locks it, writes PortUsed and keeps it open.
util::Status LockFileCreateAndKeepOpen();

// Closes the lock file, which releases the lock; the file itself stays.
void LockFileClose();

}  // namespace vandrel::app
