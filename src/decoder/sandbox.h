// The confinement a decoder worker puts itself in once its libraries are started and before
// it reads a job: resource limits, a lower priority, its own user, mount and network namespaces
// where the system allows them, Landlock where the kernel has it, and a seccomp filter that kills
// the process at any call decoding does not need (opening a path for writing, sockets, starting
// programs, tracing, signals and locks through descriptors).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decoder/protocol.h"
#include "util/result.h"

namespace vandrel::decoder {

// What a worker may read: its libraries' data (fonts and their caches, the type database, the
// OCR languages, locales, time zones), the linker's cache, and its own /proc entries; nothing of
// the person's or of a store. `tessdata` adds Tesseract's folder where it lies elsewhere.
std::vector<std::string> ReadableByWorkers(const std::string& tessdata = "");

struct SandboxLimits {
  uint64_t memory_bytes = 1ull << 30;  // address space
  int cpu_seconds = 120;               // processor time over the worker's life
  int open_files = 64;
  int nice = 10;
  // Threads of one worker (its libraries start about three per core), counted where the worker
  // has a user namespace of its own; 0 takes 64 and 4 per core.
  int max_threads = 0;
  std::vector<std::string> readable = ReadableByWorkers();
  // Each wall can be left out, so that tests see the others hold alone.
  bool landlock = true;
  bool namespaces = true;
};

// Whether this build runs under a sanitizer runtime, which reserves terabytes of address space:
// the address-space limit is left out there (and the file-size limit, so that its reports can
// reach a log file).
bool SanitizerBuild();

// Applies the limits, the walls the system allows and the filter to the calling process, for
// good, and says which walls stand. The process must be single-threaded: namespaces need it, and
// Landlock confines only the calling thread and those it starts later (the seccomp filter is
// synchronised to every thread all the same).
util::Result<Confinement> EnterSandbox(const SandboxLimits& limits);

}  // namespace vandrel::decoder
