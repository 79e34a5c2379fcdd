// The pool of worker processes: starting them from one thread, handing out idle ones, and
// telling why one died.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>

#include "decoder/decoder.h"
#include "util/fs.h"
#include "util/log.h"

extern char** environ;

namespace vandrel::decoder {
namespace {

constexpr const char* kWorkerName = "vandrel-decoder";
constexpr int kWorkerSocket = 3;

uint64_t DefaultMemory() {
  constexpr uint64_t kGiB = 1ull << 30;
  long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return kGiB;
  return std::min(kGiB, static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 4);
}

PoolOptions Completed(PoolOptions o) {
  if (o.max_workers <= 0) o.max_workers = std::max(1u, std::thread::hardware_concurrency());
  if (o.memory_bytes == 0) o.memory_bytes = DefaultMemory();
  return o;
}

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string SignalReason(int sig) {
  const char* what = ::sigdescr_np(sig);
  std::string name = what != nullptr ? what : "unknown signal";
  switch (sig) {
    case SIGXCPU:
      return fmt::format("worker ran out of processor time (signal {})", sig);
    case SIGSYS:
      return fmt::format("worker broke its sandbox: killed by signal {} ({})", sig, name);
    default:
      return fmt::format("worker killed by signal {} ({})", sig, name);
  }
}

}  // namespace

// One worker process: its id and the server's end of its socket. Destroying it kills and
// reaps the process.
struct Pool::Process {
  pid_t pid = -1;
  int sock = -1;

  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { (void)End(); }

  // Whether an idle worker is gone (its end of the socket closed or readable out of turn).
  bool Gone() const {
    pollfd p{sock, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

  // Kills and reaps the process; the wait status, or -1 where there was none.
  int End() {
    if (sock >= 0) ::close(sock);
    sock = -1;
    if (pid <= 0) return -1;
    ::kill(pid, SIGKILL);
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    pid = -1;
    return got < 0 ? -1 : status;
  }
};

struct Pool::SpawnRequest {
  std::promise<util::Result<std::unique_ptr<Process>>> done;
};

util::Result<std::string> FindWorkerFrom(const std::string& exec_dir) {
  std::string beside = util::JoinPath(exec_dir, kWorkerName);
  if (Executable(beside)) return beside;
  std::string installed = util::JoinPath(exec_dir, std::string("../lib/vandrel/") + kWorkerName);
  if (Executable(installed)) return installed;
  return util::Error(fmt::format("decoder worker not found: neither {} nor {}", beside, installed));
}

util::Result<std::string> FindWorker() {
  if (const char* named = std::getenv("VANDREL_DECODER"); named != nullptr && *named != '\0') {
    if (Executable(named)) return std::string(named);
    return util::Error(fmt::format("decoder worker {} (VANDREL_DECODER) not found", named));
  }
  VANDREL_ASSIGN_OR_RETURN(std::string program, util::ExecutablePath());
  return FindWorkerFrom(util::DirName(program));
}

Pool::Pool(PoolOptions options) : options_(Completed(std::move(options))) {
  if (options_.worker.empty()) {
    auto found = FindWorker();
    if (found) {
      options_.worker = *found;
    } else {
      worker_error_ = found.error().message;
    }
  }
  spawner_ = std::jthread([this](std::stop_token stop) { SpawnLoop(stop); });
}

Pool::~Pool() {
  Stop();
  spawner_.request_stop();
}

void Pool::SpawnLoop(std::stop_token stop) {
  for (;;) {
    SpawnRequest* request = nullptr;
    {
      std::unique_lock lock(spawn_mu_);
      if (!spawn_cv_.wait(lock, stop, [&] { return !spawn_requests_.empty(); })) return;
      request = spawn_requests_.front();
      spawn_requests_.erase(spawn_requests_.begin());
    }
    if (!worker_error_.empty()) {
      request->done.set_value(util::Error(worker_error_));
      continue;
    }
    auto process = std::make_unique<Process>();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      request->done.set_value(util::ErrnoError("decoder socketpair"));
      continue;
    }
    process->sock = sv[0];
    std::vector<std::string> args = {kWorkerName, fmt::format("--parent={}", ::getpid()),
                                     fmt::format("--memory={}", options_.memory_bytes),
                                     fmt::format("--cpu={}", options_.cpu_seconds)};
    if (options_.test_jobs) {
      args.emplace_back("--test-jobs");
      if (options_.without_landlock) args.emplace_back("--no-landlock");
      if (options_.without_namespaces) args.emplace_back("--no-namespaces");
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // OCR reads a page on one thread: the pool runs a worker per core. OpenMP reads its limit
    // when its library loads, before the worker's main, so it comes with the environment.
    std::string one_thread = "OMP_THREAD_LIMIT=1";
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("OMP_THREAD_LIMIT=")) envp.push_back(*e);
    }
    envp.push_back(one_thread.data());
    envp.push_back(nullptr);

    // The worker's socket becomes its descriptor 3 and nothing else of the server's stays
    // open; no signal is blocked in it (the server blocks its quit signals in every thread).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], kWorkerSocket);
    posix_spawn_file_actions_addclosefrom_np(&actions, kWorkerSocket + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc =
        ::posix_spawn(&pid, options_.worker.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (rc != 0) {
      request->done.set_value(util::ErrnoError("start " + options_.worker, rc));
      continue;
    }
    process->pid = pid;
    request->done.set_value(std::move(process));
  }
}

util::Result<std::unique_ptr<Pool::Process>> Pool::Spawn() {
  SpawnRequest request;
  auto done = request.done.get_future();
  {
    std::lock_guard lock(spawn_mu_);
    spawn_requests_.push_back(&request);
  }
  spawn_cv_.notify_one();
  return done.get();
}

util::Result<std::unique_ptr<Pool::Process>> Pool::Acquire() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !idle_.empty() || live_ < options_.max_workers; });
    if (!idle_.empty()) {
      std::unique_ptr<Process> process = std::move(idle_.back());
      idle_.pop_back();
      busy_.push_back(process->pid);
      return process;
    }
    ++live_;
  }
  auto process = Spawn();
  std::optional<uint8_t> walls;
  if (process) {
    // The worker says it is ready once confined, and which walls stand; its start does not count
    // against a job.
    constexpr uint64_t kReadyBytes = 4096;
    auto ready = ReceiveReply((*process)->sock,
                              std::chrono::steady_clock::now() + options_.start_time, kReadyBytes);
    if (ready && ready->status == ReplyStatus::kDone) {
      walls = ready->flags;
      WarnOfMissingWalls(ready->flags);
    } else {
      int status = (*process)->End();
      std::string why = status >= 0 && WIFSIGNALED(status) ? SignalReason(WTERMSIG(status))
                        : status >= 0 && WIFEXITED(status)
                            ? fmt::format("worker exited with code {}", WEXITSTATUS(status))
                            : "worker did not start in time";
      process = util::Error(why);
    }
  }
  {
    std::lock_guard lock(mu_);
    if (walls) walls_ = *walls;
    if (process) {
      busy_.push_back((*process)->pid);
    } else {
      --live_;
    }
  }
  cv_.notify_all();
  return process;
}

void Pool::Release(std::unique_ptr<Process> process, bool keep) {
  {
    std::lock_guard lock(mu_);
    std::erase(busy_, process->pid);
    if (keep) {
      idle_.push_back(std::move(process));
    } else {
      --live_;
    }
  }
  cv_.notify_all();
  // A worker not kept is killed and reaped here, outside the lock.
}

util::Result<Reply> Pool::Run(const Job& job, int input_fd) {
  // An idle worker that died meanwhile is replaced before the job is sent to it.
  std::unique_ptr<Process> process;
  for (;;) {
    auto acquired = Acquire();
    if (!acquired)
      return Transient(util::Error("worker did not start: " + acquired.error().message));
    process = std::move(*acquired);
    if (!process->Gone()) break;
    {
      std::lock_guard lock(mu_);
      std::erase(busy_, process->pid);
    }
    (void)process->End();
    Release(std::move(process), false);
  }

  uint64_t stops = 0;
  {
    std::lock_guard lock(mu_);
    stops = stops_;
  }
  auto deadline = std::chrono::steady_clock::now() + options_.job_time;
  util::Result<Reply> reply = util::Error("");
  bool sent = true;
  if (auto st = SendJob(process->sock, job, input_fd); !st) {
    reply = st.error();
    sent = false;
  } else {
    reply = ReceiveReply(process->sock, deadline, MaxReplyBytes(job));
  }
  if (reply) {
    if (auto fits = CheckReply(job, *reply); !fits) {
      // A worker that answers out of turn may be run by the file: it decodes nothing more.
      {
        std::lock_guard lock(mu_);
        std::erase(busy_, process->pid);
      }
      (void)process->End();
      Release(std::move(process), false);
      return fits.error();
    }
    // Processor time counts over the worker's life: one past half its limit is replaced
    // before a long job could meet the limit.
    bool keep = reply->cpu_ms < static_cast<uint64_t>(options_.cpu_seconds) * 500;
    Release(std::move(process), keep);
    return reply;
  }

  bool timed_out = reply.error().code == util::Error::Code::kBusy;
  bool too_long = reply.error().code == util::Error::Code::kTooLarge;
  bool stopped = false;
  {
    // Out of the busy list before it is reaped: Stop kills only unreaped ids.
    std::lock_guard lock(mu_);
    std::erase(busy_, process->pid);
    stopped = stops_ != stops;
  }
  int status = process->End();
  Release(std::move(process), false);
  // Neither is the content's doing.
  if (stopped) return Transient(util::Error("worker stopped with the decoder pool"));
  if (!sent) return Transient(util::Error("worker failed: " + reply.error().message));
  if (too_long) {
    return util::Error("worker sent a reply that does not fit its job: " + reply.error().message);
  }
  if (timed_out) {
    return util::Error(fmt::format("worker ran out of time ({} s)",
                                   std::chrono::duration<double>(options_.job_time).count()));
  }
  if (status >= 0 && WIFSIGNALED(status)) return util::Error(SignalReason(WTERMSIG(status)));
  if (status >= 0 && WIFEXITED(status)) {
    return util::Error(fmt::format("worker exited with code {}", WEXITSTATUS(status)));
  }
  return util::Error("worker failed: " + reply.error().message);
}

void Pool::WarnOfMissingWalls(uint8_t flags) {
  Confinement walls = Confinement::FromFlags(flags);
  std::vector<std::string> open;
  if (walls.ReadsEverything()) {
    open.emplace_back(
        "a worker can read every file this user can (neither Landlock nor a namespace of its own "
        "is available)");
  } else if (walls.landlock_abi == 0) {
    open.emplace_back("Landlock is not available: only the worker's own root keeps files out");
  }
  if (!walls.threads_bounded) {
    open.emplace_back("a worker's threads are not bounded (no user namespace of its own)");
  }
  if (open.empty()) return;
  std::call_once(warned_, [&] {
    std::string text;
    for (const auto& o : open) text += (text.empty() ? "" : "; ") + o;
    util::LogWarning("application", "decoder workers are confined less on this system: " + text);
  });
}

void Pool::Stop() {
  std::vector<std::unique_ptr<Process>> idle;
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, options_.stop_grace, [&] { return busy_.empty(); });
    // The jobs' own threads see their workers end and reap them.
    if (!busy_.empty()) ++stops_;
    for (pid_t pid : busy_) ::kill(pid, SIGKILL);
    live_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
  }
  cv_.notify_all();
  // The idle workers end here, outside the lock.
}

std::vector<pid_t> Pool::BusyWorkers() {
  std::lock_guard lock(mu_);
  return busy_;
}

Confinement Pool::Walls() {
  std::lock_guard lock(mu_);
  return Confinement::FromFlags(walls_);
}

int Pool::LiveWorkers() {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace vandrel::decoder
