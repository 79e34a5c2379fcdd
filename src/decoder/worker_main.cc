// vandrel-decoder: the worker process the server's decoder pool starts. It starts its
// libraries, confines itself, then answers jobs on descriptor 3 until the server closes it.
// Arguments: --parent=PID --memory=BYTES --cpu=SECONDS [--test-jobs [--no-landlock]
// [--no-namespaces]]; tests leave a wall out to see that the others hold alone.
#include <fontconfig/fontconfig.h>
#include <vips/vips.h>
// After vips.h, which it needs.
#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <vips/vector.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "decoder/jobs.h"
#include "decoder/protocol.h"
#include "decoder/sandbox.h"
#include "extract/extract.h"
#include "preview/preview.h"
#include "util/files.h"

namespace {

constexpr int kSocket = 3;
constexpr int kKeepAllocation = 4 << 20;  // blocks up to this size come from the heap
constexpr int kKeepFree = 32 << 20;       // free memory an arena keeps before it trims

bool Number(std::string_view arg, std::string_view key, uint64_t& out) {
  if (!arg.starts_with(key)) return false;
  arg.remove_prefix(key.size());
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), out);
  return ec == std::errc() && end == arg.data() + arg.size();
}

[[noreturn]] void Fail(std::string_view what, const vandrel::util::Error& err) {
  std::fprintf(stderr, "vandrel-decoder: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               err.message.c_str());
  std::fflush(stderr);
  _exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vandrel;
  uint64_t parent = 0, memory = 0, cpu = 0;
  bool test_jobs = false, landlock = true, namespaces = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (Number(arg, "--parent=", parent) || Number(arg, "--memory=", memory) ||
        Number(arg, "--cpu=", cpu)) {
      continue;
    }
    if (arg == "--test-jobs") {
      test_jobs = true;
      continue;
    }
    if (arg == "--no-landlock" || arg == "--no-namespaces") {
      (arg == "--no-landlock" ? landlock : namespaces) = false;
      continue;
    }
    std::fprintf(stderr, "vandrel-decoder: unknown argument %s\n", argv[i]);
    return 2;
  }
  // Each job frees what it decoded. Giving that back to the kernel at once (glibc's default for
  // anything past 128 KiB) flushes the TLB of every thread of the worker, a third of a small
  // picture's time; memory kept up to these sizes is reused by the next job instead.
  ::mallopt(M_MMAP_THRESHOLD, kKeepAllocation);
  ::mallopt(M_TRIM_THRESHOLD, kKeepFree);

  // No worker outlives the server's thread that started it; a server that ended before this
  // line would never send the signal, so the parent is checked after it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (parent == 0 || static_cast<uint64_t>(::getppid()) != parent) return 0;

  // Everything that reads configuration or writes caches happens before the sandbox: the
  // picture library, the type detector's database and the fonts of SVG and PDF text.
  if (!preview::StartPictureLibrary())
    Fail("start", util::Error("the picture library did not start"));
  // The vector code generator writes its code to a temporary file it maps executable: nothing a
  // confined worker may do. libvips' plain C paths do the same work.
  vips_vector_set_enabled(FALSE);
  (void)util::GetBufferType(std::string_view("\x89PNG\r\n\x1a\n", 8));
  FcInit();
  extract::Start();

  if ((!landlock || !namespaces) && !test_jobs) {
    Fail("start", util::Error("walls are left out only for tests"));
  }
  decoder::SandboxLimits limits;
  if (memory > 0) limits.memory_bytes = memory;
  if (cpu > 0) limits.cpu_seconds = static_cast<int>(cpu);
  limits.landlock = landlock;
  limits.namespaces = namespaces;
  auto walls = decoder::EnterSandbox(limits);
  if (!walls) Fail("sandbox", walls.error());

  // The server learns which walls stand, to tell the person of those missing.
  decoder::Reply ready;
  ready.status = decoder::ReplyStatus::kDone;
  ready.mime = "ready";
  ready.flags = walls->Flags();
  if (!decoder::SendReply(kSocket, ready)) _exit(0);

  for (;;) {
    auto received = decoder::ReceiveJob(kSocket);
    if (!received) {
      if (received.error().code == util::Error::Code::kNotFound) _exit(0);  // server closed
      Fail("receive", received.error());
    }
    decoder::Reply reply = decoder::RunJob(received->job, received->input_fd, test_jobs);
    ::close(received->input_fd);
    if (auto st = decoder::SendReply(kSocket, reply); !st) _exit(0);  // server gone
  }
}
