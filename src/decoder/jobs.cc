/*
 * Runs one decoding job and turns its outcome into a Reply. RunJob picks the work by job kind,
 * hands the input descriptor to the extract or preview code, and folds the result into a status:
 * done, nothing, failed or refused. Errors pass through the Failed overloads and pictures through
 * FromRendering. The test kinds run only when the caller allows them, and then hang or try a
 * forbidden act. Nothing here closes input_fd.
 */
#include "decoder/jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "extract/extract.h"
#include "preview/preview.h"
#include "util/fs.h"

namespace vandrel::decoder {
namespace {

// User plus system time of the whole process, all threads included, since it started. Each part is
// cut to whole milliseconds before the sum: 1 s and 250900 us give 1250.
uint64_t CpuMs() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  auto ms = [](const timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_usec) / 1000;
  };
  return ms(use.ru_utime) + ms(use.ru_stime);
}

Reply Failed(std::string message) {
  Reply reply;
  reply.status = ReplyStatus::kFailed;
  reply.data = std::move(message);
  return reply;
}

// A failure as the server is told of it: a picture too large to decode is refused.
Reply Failed(const util::Error& error) {
  Reply reply = Failed(error.message);
  if (error.is(util::Error::Code::kTooLarge)) reply.status = ReplyStatus::kRefused;
  return reply;
}

// Takes the result by value so that the picture's bytes can be moved, not copied, into the reply.
Reply FromRendering(util::Result<preview::Rendering> made) {
  if (!made) return Failed(made.error());
  Reply reply;
  reply.status = ReplyStatus::kDone;
  reply.mime = std::move(made->mime);
  reply.data = std::move(made->data);
  return reply;
}

// Acts a sandbox must refuse; a reply of kDone says one went through.
Reply Forbidden(ForbiddenCall call, const std::string& named) {
  switch (call) {
    case ForbiddenCall::kOpenForWriting: {
      int fd = ::open("/tmp/vandrel-decoder-forbidden", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      break;
    }
    case ForbiddenCall::kSocket: {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) ::close(fd);
      break;
    }
    case ForbiddenCall::kExecve: {
      char* const argv[] = {const_cast<char*>("true"), nullptr};
      ::execve("/bin/true", argv, nullptr);
      // execve comes back only when it fails, so this is reached only if the program was not
      // replaced.
      break;
    }
    case ForbiddenCall::kSignalThroughDescriptor: {
      // Makes the kernel send the signal instead of calling kill: the pipe's read end gets the
      // target as owner, SIGKILL in place of SIGIO, and O_ASYNC to arm it. The write must come
      // last, since the arriving byte is what sets the signal off. kDone means that each step was
      // accepted, not that the target died.
      int pipe[2];
      if (::pipe2(pipe, O_CLOEXEC) != 0) return Failed("pipe2 failed");
      util::Fd read_end(pipe[0]), write_end(pipe[1]);
      pid_t target = static_cast<pid_t>(std::strtol(named.c_str(), nullptr, 10));
      if (::fcntl(read_end.get(), F_SETOWN, target) != 0) return Failed("F_SETOWN refused");
      if (::fcntl(read_end.get(), F_SETSIG, SIGKILL) != 0) return Failed("F_SETSIG refused");
      // F_SETFL replaces the status flags, so the present ones are read first and kept.
      int flags = ::fcntl(read_end.get(), F_GETFL);
      if (::fcntl(read_end.get(), F_SETFL, flags | O_ASYNC) != 0) return Failed("O_ASYNC refused");
      if (::write(write_end.get(), "x", 1) != 1) return Failed("write refused");
      Reply sent;
      sent.status = ReplyStatus::kDone;
      return sent;
    }
    case ForbiddenCall::kRecordLock: {
      auto fd = util::OpenForReading(named);
      if (!fd) return Failed(fd.error());
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 120;
      lock.l_len = 1;
      // F_SETLK fails at once on a conflicting lock instead of waiting. The lock belongs to the
      // process and is dropped when it closes any descriptor of the file, hence the Release below.
      if (::fcntl(fd->get(), F_SETLK, &lock) != 0) return Failed(util::ErrnoError("lock"));
      Reply locked;
      locked.status = ReplyStatus::kDone;
      // Held while the worker lives.
      (void)fd->Release();
      return locked;
    }
    case ForbiddenCall::kReadFile: {
      auto fd = util::OpenForReading(named);
      if (!fd) return Failed(fd.error());
      Reply read;
      read.status = ReplyStatus::kDone;
      // Tells a directory from a file by trying. On success the stream owns the descriptor and
      // closedir closes it, so fd must let go; on failure fd still owns it for the read below.
      if (DIR* dir = ::fdopendir(fd->get()); dir != nullptr) {
        (void)fd->Release();
        while (dirent* e = ::readdir(dir)) read.data += std::string(e->d_name) + "\n";
        ::closedir(dir);
        return read;
      }
      // One read, so at most the first 4096 bytes; an empty file gives kDone with no data.
      char buf[4096];
      ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n < 0) return Failed(util::ErrnoError("read"));
      read.data.assign(buf, static_cast<size_t>(n));
      return read;
    }
    case ForbiddenCall::kManyThreads: {
      std::atomic<bool> done{false};
      std::vector<pthread_t> threads;
      // Threads spin until the flag is set, so those counted are all alive together. If the 65th
      // creation fails, the reply says 64.
      auto wait = [](void* flag) -> void* {
        while (!static_cast<std::atomic<bool>*>(flag)->load()) ::sched_yield();
        return nullptr;
      };
      for (int i = 0; i < 4096; ++i) {
        pthread_t t;
        if (::pthread_create(&t, nullptr, wait, &done) != 0) break;
        threads.push_back(t);
      }
      done = true;
      // The threads hold a pointer to the local flag, so they must end before it goes out of
      // scope.
      for (pthread_t t : threads) ::pthread_join(t, nullptr);
      Reply counted;
      counted.status = ReplyStatus::kDone;
      counted.data = std::to_string(threads.size());
      return counted;
    }
  }
  // Reached by the cases that break and by values outside the enum: it tells that the process
  // outlived the call, not whether the call succeeded.
  return Failed("the forbidden call returned");
}

}  // namespace

Reply RunJob(const Job& job, int input_fd, bool test_jobs) {
  Reply reply;
  switch (job.kind) {
    case JobKind::kThumbnail: {
      // Documents get the picture they carry or a page of their text; the rest, the previews'.
      auto made = extract::HasThumbnailExtension(job.extension)
                      ? extract::DocumentThumbnail(job.extension, input_fd, job.name)
                      : preview::MakeThumbnail(job.extension, input_fd, job.name);
      // Two layers: the outer one holds an error, the inner one may be empty when there is no
      // picture to show.
      if (!made) {
        reply = Failed(made.error());
      } else if (!*made) {
        reply.status = ReplyStatus::kNothing;
      } else {
        reply = FromRendering(std::move(**made));
      }
      break;
    }
    case JobKind::kRender:
      reply = FromRendering(preview::Render(input_fd, job.max_side));
      break;
    case JobKind::kText: {
      extract::Options options;
      options.ocr_pictures = job.ocr_pictures;
      // An empty language list or a limit of 0 leaves the extractor's own default in place.
      if (!job.languages.empty()) options.languages = job.languages;
      if (job.max_bytes > 0) options.max_bytes = job.max_bytes;
      auto text = extract::Extract(job.extension, input_fd, job.name, options);
      if (!text) {
        reply = Failed(text.error());
      } else if (!*text) {
        reply.status = ReplyStatus::kNothing;
      } else {
        reply.status = ReplyStatus::kDone;
        reply.mime = "text/plain; charset=utf-8";
        reply.flags = ((*text)->truncated ? kTextTruncated : 0) | ((*text)->ocr ? kTextOcr : 0);
        reply.data = std::move((*text)->text);
        reply.pages = std::move((*text)->pages);
        for (auto& run : (*text)->skipped) {
          reply.skipped.push_back({static_cast<uint32_t>(run.first),
                                   static_cast<uint32_t>(run.last), std::move(run.reason)});
        }
      }
      break;
    }
    case JobKind::kTestHang:
      if (!test_jobs) return Failed("unknown job kind");
      for (;;) {
        // Sleeping in a loop hangs the job without using up CPU time.
        timespec second{1, 0};
        ::nanosleep(&second, nullptr);
      }
    case JobKind::kTestForbidden:
      if (!test_jobs) return Failed("unknown job kind");
      // Test jobs reuse ordinary fields: max_side carries the number of the act, name the path or
      // process id it needs.
      reply = Forbidden(static_cast<ForbiddenCall>(job.max_side), job.name);
      break;
    default:
      reply = Failed(fmt::format("unknown job kind {}", static_cast<int>(job.kind)));
  }
  // A running total for the process, so a worker that has served earlier jobs reports their time
  // too.
  reply.cpu_ms = CpuMs();
  return reply;
}

}  // namespace vandrel::decoder
