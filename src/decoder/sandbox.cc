#include "decoder/sandbox.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "decoder/walls.h"
#include "util/fs.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANDREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VANDREL_SANITIZED 1
#endif
#endif

namespace vandrel::decoder {
namespace {

struct FilterFree {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using Filter = std::unique_ptr<void, FilterFree>;

// Calls decoding makes with any arguments: reading and writing descriptors it holds, memory,
// threads' waits and signals, time, and looking at files it may only read.
constexpr const char* kAllowed[] = {
    "read",
    "readv",
    "pread64",
    "preadv",
    "write",
    "writev",
    "lseek",
    "_llseek",
    "close",
    "fstat",
    "fstat64",
    "newfstatat",
    "fstatat64",
    "statx",
    "stat",
    "lstat",
    "access",
    "faccessat",
    "faccessat2",
    "readlink",
    "readlinkat",
    "getdents64",
    "getcwd",
    "dup",
    "dup2",
    "dup3",
    "umask",
    "fadvise64",
    "mmap",
    "munmap",
    "mremap",
    "mprotect",
    "brk",
    "madvise",
    "mincore",
    "futex",
    "futex_waitv",
    "set_robust_list",
    "get_robust_list",
    "rseq",
    "set_tid_address",
    "exit",
    "exit_group",
    "rt_sigaction",
    "rt_sigprocmask",
    "rt_sigreturn",
    "rt_sigtimedwait",
    "sigaltstack",
    "getrandom",
    "clock_gettime",
    "clock_getres",
    "clock_nanosleep",
    "nanosleep",
    "gettimeofday",
    "time",
    "getpid",
    "gettid",
    "getppid",
    "getuid",
    "geteuid",
    "getgid",
    "getegid",
    "getresuid",
    "getresgid",
    "sched_yield",
    "sched_getaffinity",
    "sched_getparam",
    "sched_getscheduler",
    "getrusage",
    "getpriority",
    "sysinfo",
    "uname",
    "poll",
    "ppoll",
    "select",
    "pselect6",
    "eventfd2",
    "pipe2",
    "epoll_create1",
    "epoll_ctl",
    "epoll_wait",
    "epoll_pwait",
    "recvmsg",
    "recvfrom",
    "sendmsg",
    "sendto",
    "getrlimit",
    "membarrier",
};

int Resolve(const char* name) { return seccomp_syscall_resolve_name(name); }

// A condition on argument `arg`: for kMaskedEq, (value & a) == b; for kEq, value == a. Written
// as an aggregate: libseccomp's SCMP_A* macros are C compound literals, which clang refuses in
// C++.
scmp_arg_cmp Arg(unsigned arg, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  return scmp_arg_cmp{arg, op, a, b};
}

util::Status Add(void* ctx, uint32_t action, const char* name, unsigned count = 0,
                 const scmp_arg_cmp* args = nullptr) {
  int nr = Resolve(name);
  if (nr == __NR_SCMP_ERROR) return util::Ok();  // no such call on this architecture
  int rc = seccomp_rule_add_array(ctx, action, nr, count, args);
  if (rc != 0) return util::ErrnoError(fmt::format("seccomp rule for {}", name), -rc);
  return util::Ok();
}

util::Result<Filter> BuildFilter() {
  Filter ctx(seccomp_init(SCMP_ACT_KILL_PROCESS));
  if (!ctx) return util::Error("seccomp_init failed");
  // The filter covers every thread the libraries started before it.
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_TSYNC, 1); rc != 0) {
    return util::ErrnoError("seccomp thread synchronisation", -rc);
  }
  for (const char* name : kAllowed) VANDREL_TRY(Add(ctx.get(), SCMP_ACT_ALLOW, name));

  // Opening only for reading (fonts, the type detector's database, the input through its
  // descriptor's name): any write, create or truncate flag kills.
  constexpr scmp_datum_t kWriteFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
  scmp_arg_cmp open_flags = Arg(1, SCMP_CMP_MASKED_EQ, kWriteFlags, 0);
  VANDREL_TRY(Add(ctx.get(), SCMP_ACT_ALLOW, "open", 1, &open_flags));
  scmp_arg_cmp openat_flags = Arg(2, SCMP_CMP_MASKED_EQ, kWriteFlags, 0);
  VANDREL_TRY(Add(ctx.get(), SCMP_ACT_ALLOW, "openat", 1, &openat_flags));
  // openat2 and clone3 pass their flags in a structure a filter cannot read; the C library
  // falls back to openat and clone when told they do not exist.
  VANDREL_TRY(Add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), "openat2"));
  VANDREL_TRY(Add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), "clone3"));
  // Threads, never new processes.
  scmp_arg_cmp thread = Arg(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD);
  VANDREL_TRY(Add(ctx.get(), SCMP_ACT_ALLOW, "clone", 1, &thread));
  // Signals to itself only (abort, raise, a thread's wake-up).
  scmp_arg_cmp self = Arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()));
  VANDREL_TRY(Add(ctx.get(), SCMP_ACT_ALLOW, "tgkill", 1, &self));
  VANDREL_TRY(Add(ctx.get(), SCMP_ACT_ALLOW, "kill", 1, &self));
  // Naming its threads; reading limits (prlimit64 without a new limit).
  scmp_arg_cmp set_name = Arg(0, SCMP_CMP_EQ, PR_SET_NAME);
  VANDREL_TRY(Add(ctx.get(), SCMP_ACT_ALLOW, "prctl", 1, &set_name));
  scmp_arg_cmp no_new_limit = Arg(2, SCMP_CMP_EQ, 0);
  VANDREL_TRY(Add(ctx.get(), SCMP_ACT_ALLOW, "prlimit64", 1, &no_new_limit));
  // Descriptor flags, status flags and duplicates. Asking for a signal when a descriptor is
  // ready (O_ASYNC, F_SETOWN, F_SETSIG: a signal to any process), leases and notifications kill;
  // record locks (on a store's database, say) fail as on a file system that has none.
  for (scmp_datum_t cmd : {F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, F_GETFL}) {
    scmp_arg_cmp is_cmd = Arg(1, SCMP_CMP_EQ, cmd);
    VANDREL_TRY(Add(ctx.get(), SCMP_ACT_ALLOW, "fcntl", 1, &is_cmd));
  }
  scmp_arg_cmp set_flags[] = {Arg(1, SCMP_CMP_EQ, F_SETFL), Arg(2, SCMP_CMP_MASKED_EQ, O_ASYNC, 0)};
  VANDREL_TRY(Add(ctx.get(), SCMP_ACT_ALLOW, "fcntl", 2, set_flags));
  for (scmp_datum_t cmd : {F_GETLK, F_SETLK, F_SETLKW, F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW}) {
    scmp_arg_cmp is_cmd = Arg(1, SCMP_CMP_EQ, cmd);
    VANDREL_TRY(Add(ctx.get(), SCMP_ACT_ERRNO(ENOLCK), "fcntl", 1, &is_cmd));
  }
  // No device control at all: terminal queries (isatty) learn there is no terminal, and no
  // library needs more of a file or pipe. GLib's check whether its standard error is the journal
  // (before it reports a failed allocation) learns it is no socket.
  VANDREL_TRY(Add(ctx.get(), SCMP_ACT_ERRNO(ENOTTY), "ioctl"));
  VANDREL_TRY(Add(ctx.get(), SCMP_ACT_ERRNO(ENOTSOCK), "getpeername"));
  VANDREL_TRY(Add(ctx.get(), SCMP_ACT_ERRNO(ENOTSOCK), "getsockname"));
  return ctx;
}

util::Status Limit(int resource, rlim_t value, const char* what) {
  rlimit lim{value, value};
  if (::setrlimit(resource, &lim) != 0) return util::ErrnoError(fmt::format("limit {}", what));
  return util::Ok();
}

}  // namespace

std::vector<std::string> ReadableByWorkers(const std::string& tessdata) {
  std::vector<std::string> readable = {
      // Libraries, their data, fonts, locales, time zones; on a system whose /usr is not merged,
      // its own /lib too.
      "/usr/share", "/usr/lib", "/usr/lib64", "/usr/local/share", "/usr/local/lib", "/lib",
      "/lib64",
      // The fonts' configuration and caches, the linker's cache, the local time, locale names.
      "/etc/fonts", "/var/cache/fontconfig", "/etc/ld.so.cache", "/etc/localtime",
      "/etc/locale.alias",
      // Its own entries only: never the server's memory, environment or descriptors.
      "/proc/self"};
  std::string ocr = tessdata;
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); ocr.empty() && prefix != nullptr) {
    ocr = prefix;
  }
  if (!ocr.empty() && ocr.front() == '/') readable.push_back(ocr);
  return readable;
}

bool SanitizerBuild() {
#ifdef VANDREL_SANITIZED
  return true;
#else
  return false;
#endif
}

util::Result<Confinement> EnterSandbox(const SandboxLimits& limits) {
  // Landlock holds the calling thread and those it starts: none may run unconfined beside it.
  std::error_code ec;
  auto tasks = std::filesystem::directory_iterator("/proc/self/task", ec);
  if (!ec && std::distance(tasks, std::filesystem::directory_iterator()) > 1) {
    return util::Error("the worker started threads before its sandbox");
  }
  Confinement walls;
  errno = 0;
  if (::nice(limits.nice) == -1 && errno != 0) return util::ErrnoError("nice");
  if (limits.namespaces && EnterNamespaces()) {
    walls.namespaces = true;
    // A root without the person's files; where it cannot be made, Landlock stands alone.
    walls.mount_view = EnterMountView(limits.readable).has_value();
    int threads = limits.max_threads > 0
                      ? limits.max_threads
                      : 64 + 4 * static_cast<int>(std::thread::hardware_concurrency());
    VANDREL_TRY(BoundThreads(threads));
    walls.threads_bounded = true;
    VANDREL_TRY(DropCapabilities());
  }
  if (!SanitizerBuild()) {
    VANDREL_TRY(Limit(RLIMIT_AS, limits.memory_bytes, "address space"));
    // Results go back as bytes: the worker never writes a file. A write past the limit fails
    // instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    VANDREL_TRY(Limit(RLIMIT_FSIZE, 0, "file size"));
  }
  // The soft limit sends SIGXCPU, the hard one a second later SIGKILL.
  rlimit cpu{static_cast<rlim_t>(limits.cpu_seconds), static_cast<rlim_t>(limits.cpu_seconds) + 1};
  if (::setrlimit(RLIMIT_CPU, &cpu) != 0) return util::ErrnoError("limit processor time");
  VANDREL_TRY(Limit(RLIMIT_NOFILE, static_cast<rlim_t>(limits.open_files), "open files"));
  VANDREL_TRY(Limit(RLIMIT_CORE, 0, "core size"));
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return util::ErrnoError("no new privileges");
  if (int abi = limits.landlock ? LandlockAbi() : 0; abi > 0) {
    VANDREL_TRY(EnterLandlock(abi, limits.readable));
    walls.landlock_abi = abi;
  }
  VANDREL_ASSIGN_OR_RETURN(Filter filter, BuildFilter());
  if (int rc = seccomp_load(filter.get()); rc != 0) return util::ErrnoError("seccomp load", -rc);
  return walls;
}

}  // namespace vandrel::decoder
