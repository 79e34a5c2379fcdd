// The confinement a decoder worker puts itself in once its libraries are started and before
// it reads a job: resource limits, a lower priority, and a seccomp filter that kills the
// process at any call decoding does not need (opening a path for writing, sockets, starting
// programs, tracing).
#pragma once

#include <cstdint>

#include "util/result.h"

namespace vandrel::decoder {

struct SandboxLimits {
  uint64_t memory_bytes = 1ull << 30;  // address space
  int cpu_seconds = 120;               // processor time over the worker's life
  int open_files = 64;
  int nice = 10;
};

// Whether this build runs under a sanitizer runtime, which reserves terabytes of address space:
// the address-space limit is left out there (and the file-size limit, so that its reports can
// reach a log file).
bool SanitizerBuild();

// Applies the limits, PR_SET_NO_NEW_PRIVS and the filter to the calling process, for good.
// Threads started before keep no exemption: the filter is synchronised to all of them.
util::Status EnterSandbox(const SandboxLimits& limits);

}  // namespace vandrel::decoder
