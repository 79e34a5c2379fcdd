#include "decoder/jobs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "extract/extract.h"
#include "preview/preview.h"

namespace vandrel::decoder {
namespace {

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

Reply FromRendering(util::Result<preview::Rendering> made) {
  if (!made) return Failed(made.error());
  Reply reply;
  reply.status = ReplyStatus::kDone;
  reply.mime = std::move(made->mime);
  reply.data = std::move(made->data);
  return reply;
}

// Calls a sandbox must refuse; reached only when it did not.
Reply Forbidden(ForbiddenCall call) {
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
      break;
    }
  }
  return Failed("the forbidden call returned");
}

}  // namespace

Reply RunJob(const Job& job, int input_fd, bool test_jobs) {
  std::string path = fmt::format("/proc/self/fd/{}", input_fd);
  Reply reply;
  switch (job.kind) {
    case JobKind::kThumbnail: {
      auto made = preview::MakeThumbnail(job.extension, path, job.name);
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
      reply = FromRendering(preview::Render(path, job.max_side));
      break;
    case JobKind::kText: {
      extract::Options options;
      options.ocr_pictures = job.ocr_pictures;
      if (!job.languages.empty()) options.languages = job.languages;
      if (job.max_bytes > 0) options.max_bytes = job.max_bytes;
      auto text = extract::Extract(job.extension, path, job.name, options);
      if (!text) {
        reply = Failed(text.error());
      } else if (!*text) {
        reply.status = ReplyStatus::kNothing;
      } else {
        reply.status = ReplyStatus::kDone;
        reply.mime = "text/plain; charset=utf-8";
        reply.flags = ((*text)->truncated ? kTextTruncated : 0) | ((*text)->ocr ? kTextOcr : 0);
        reply.data = std::move((*text)->text);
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
        timespec second{1, 0};
        ::nanosleep(&second, nullptr);
      }
    case JobKind::kTestForbidden:
      if (!test_jobs) return Failed("unknown job kind");
      reply = Forbidden(static_cast<ForbiddenCall>(job.max_side));
      break;
    default:
      reply = Failed(fmt::format("unknown job kind {}", static_cast<int>(job.kind)));
  }
  reply.cpu_ms = CpuMs();
  return reply;
}

}  // namespace vandrel::decoder
