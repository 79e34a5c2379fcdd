// vandrel-fake-decoder, built for tests only: a worker taken over by a hostile file, speaking the
// protocol on descriptor 3 and answering each job as its mode says. The mode is the job's name
// after "fake:", else the environment's VANDREL_FAKE_DECODER; without one it makes nothing.
//   kill-parent     kills the server at its first job
//   huge-text       a text one byte longer than asked for
//   bad-utf8        a text that is not UTF-8
//   svg-thumbnail   a drawing with a script as the picture
//   huge-thumbnail  a "PNG" one byte longer than any thumbnail
//   header-type     a PNG whose type carries header lines
//   long-reason     a failure of 1 MiB whose message has line breaks
//   huge-frame      a frame header announcing 256 MiB, and nothing after it
//   png             a small PNG, as a sound worker sends
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "decoder/protocol.h"

namespace {

constexpr int kSocket = 3;

std::string Mode(const vandrel::decoder::Job& job) {
  if (job.name.starts_with("fake:")) return job.name.substr(5);
  const char* mode = std::getenv("VANDREL_FAKE_DECODER");
  return mode != nullptr ? mode : "";
}

vandrel::decoder::Reply Answer(const vandrel::decoder::Job& job, const std::string& mode) {
  using vandrel::decoder::ReplyStatus;
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  vandrel::decoder::Reply reply;
  reply.status = ReplyStatus::kDone;
  if (mode == "huge-text") {
    reply.data.assign(job.max_bytes + 1, 'a');
  } else if (mode == "bad-utf8") {
    reply.data = "words \xff\xfe";
  } else if (mode == "svg-thumbnail") {
    reply.mime = "image/svg+xml";
    reply.data = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
  } else if (mode == "huge-thumbnail") {
    reply.mime = "image/png";
    reply.data = png + std::string((4 << 20) + 1 - png.size(), 'T');
  } else if (mode == "header-type") {
    reply.mime = "image/png\r\nSet-Cookie: taken=1\r\nRefresh: 0";
    reply.data = png;
  } else if (mode == "long-reason") {
    reply.status = ReplyStatus::kFailed;
    reply.data = "decoding failed\n2026-01-01 ERROR forged line\n" + std::string(1 << 20, 'x');
  } else if (mode == "png") {
    reply.mime = "image/png";
    reply.data = png;
  } else {
    reply.status = ReplyStatus::kNothing;
  }
  return reply;
}

}  // namespace

int main() {
  using namespace vandrel::decoder;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  Reply ready;
  ready.status = ReplyStatus::kDone;
  ready.mime = "ready";
  if (!SendReply(kSocket, ready)) return 0;
  for (;;) {
    auto received = ReceiveJob(kSocket);
    if (!received) return 0;
    ::close(received->input_fd);
    std::string mode = Mode(received->job);
    if (mode == "kill-parent") {
      ::kill(::getppid(), SIGKILL);
      ::pause();
    }
    if (mode == "huge-frame") {
      const char header[4] = {0, 0, 0, 0x10};  // 256 MiB, little-endian
      if (::write(kSocket, header, sizeof header) != sizeof header) return 0;
      ::pause();
    }
    if (!SendReply(kSocket, Answer(received->job, mode))) return 0;
  }
}
