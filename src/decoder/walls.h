// The walls of a worker's sandbox, each in a file of its own; sandbox.cc puts them up in order.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace vandrel::decoder {

// The Landlock ABI the kernel offers; 0 where it has none.
int LandlockAbi();

// Confines the calling thread, and the threads it starts, to reading beneath `readable` (files or
// folders; those missing are left out), with the rights and scopes the ABI knows: no writing,
// making or removing anywhere, no TCP, no signals to processes outside the domain. The caller
// has set PR_SET_NO_NEW_PRIVS.
util::Status EnterLandlock(int abi, const std::vector<std::string>& readable);

// Moves the single-threaded caller into user, mount and network namespaces of its own, with the
// person's ids mapped to themselves; false where the system allows none (nothing changed then,
// or only namespaces left unused).
bool EnterNamespaces();

// Inside its own namespaces: makes the root a small read-only file system holding read-only
// copies of `readable` and the links at the top of the old root, which is let go of.
util::Status EnterMountView(const std::vector<std::string>& readable);

// Inside its own user namespace, where the count holds the worker's threads alone.
util::Status BoundThreads(int max_threads);

// Gives up the capabilities a new user namespace brings.
util::Status DropCapabilities();

}  // namespace vandrel::decoder
