/*
 * Turns jobs and replies into length-prefixed frames on a stream socket and back. A sender appends
 * its fields to one body, Frame puts the length in front and WriteAll pushes out what the socket
 * did not take at once; a receiver gets the body through ReadFrame and takes the fields off with
 * Reader. Fields carry no tags, so the writing and the reading function of a message must change
 * together, in the same order. A job also carries an open descriptor as control data, and a reply
 * may carry blocks behind its data that are taken off from the end. Nothing is kept between calls,
 * and after a failed read the stream may stand in the middle of a frame.
 */
#include "decoder/protocol.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/fs.h"

namespace vandrel::decoder {
namespace {

// A job is a few names and options.
constexpr uint64_t kMaxJobFrame = 64u << 10;

// Lowest byte first whatever the machine's own order: 0x00010203 goes out as 03 02 01 00.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads fixed-size fields off a received frame; a short frame fails.
class Reader {
 public:
  // Only a view is held, so the bytes must outlive the Reader.
  explicit Reader(std::string_view in) : in_(in) {}
  bool U8(uint8_t& v) {
    if (in_.size() < 1) return false;
    v = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  // An unsigned number in little-endian order.
  template <class T>
  bool Uint(T& v) {
    // A short input leaves both v and the position as they were.
    if (in_.size() < sizeof(T)) return false;
    v = 0;
    // The inner cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the
    // higher bits.
    for (size_t i = 0; i < sizeof(T); ++i)
      v |= static_cast<T>(static_cast<uint8_t>(in_[i])) << (8 * i);
    in_.remove_prefix(sizeof(T));
    return true;
  }
  bool U32(uint32_t& v) { return Uint(v); }
  bool U64(uint64_t& v) { return Uint(v); }
  bool Text(std::string& v) {
    uint32_t n = 0;
    // U32 has already taken the four length bytes when the size is compared, so a failed Text
    // leaves the Reader past them; callers give up the whole frame then.
    if (!U32(n) || in_.size() < n) return false;
    v.assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  std::string_view Rest() const { return in_; }

 private:
  std::string_view in_;
};

// The length counts the body without its own four bytes. It has 32 bits, so a body must stay below
// 4 GiB.
std::string Frame(const std::string& body) {
  std::string out;
  out.reserve(body.size() + 4);
  PutU32(out, static_cast<uint32_t>(body.size()));
  out += body;
  return out;
}

util::Status WriteAll(int sock, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // EPIPE error instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(sock, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::ErrnoError("send to decoder");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return util::Ok();
}

// Reads exactly n bytes, waiting at most until the deadline (none: forever).
util::Status ReadAll(int sock, char* out, size_t n,
                     const std::chrono::steady_clock::time_point* deadline) {
  while (n > 0) {
    if (deadline != nullptr) {
      // Rounded up, so that 0.3 ms left still waits 1 ms; rounded down it would be 0 and count as
      // a time-out too early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return util::Error("time-out", util::Error::Code::kBusy);
      pollfd p{sock, POLLIN, 0};
      // One wait is cut to 60 s, which keeps the count within poll's int. With 150 s left and a
      // silent peer the loop polls for 60, 60 and about 30 s.
      int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
      if (rc < 0 && errno != EINTR) return util::ErrnoError("poll decoder");
      // A wait that ran out or was interrupted goes back to the top, where the deadline decides.
      if (rc <= 0) continue;
    }
    ssize_t got = ::recv(sock, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return util::ErrnoError("receive from decoder");
    // The same code is given whether the peer closed before the first byte or after some had
    // arrived.
    if (got == 0) return util::Error("end of stream", util::Error::Code::kNotFound);
    out += got;
    n -= static_cast<size_t>(got);
  }
  return util::Ok();
}

// A caller that has read the four length bytes itself passes them as length_read with have_length
// set. The one deadline covers head and body together.
util::Result<std::string> ReadFrame(int sock, const std::chrono::steady_clock::time_point* deadline,
                                    uint64_t max_length, uint32_t length_read = 0,
                                    bool have_length = false) {
  uint32_t length = length_read;
  if (!have_length) {
    char head[4];
    VANDREL_TRY(ReadAll(sock, head, 4, deadline));
    Reader r(std::string_view(head, 4));
    r.U32(length);
  }
  // Refused before any of the body is read, so the body is still in the socket and no further
  // frame can be read from it.
  if (length > max_length) {
    return util::Error(
        fmt::format("a frame of {} bytes, longer than the {} it may be", length, max_length),
        util::Error::Code::kTooLarge);
  }
  // The body grows as it arrives: a length alone holds no memory.
  constexpr size_t kStep = 1 << 20;
  std::string body;
  while (body.size() < length) {
    // A body of 2.5 MiB is read in steps of 1, 1 and 0.5 MiB; a length of 0 gives an empty body
    // without a read.
    size_t at = body.size();
    size_t step = std::min<size_t>(kStep, length - at);
    body.resize(at + step);
    VANDREL_TRY(ReadAll(sock, body.data() + at, step, deadline));
  }
  return body;
}

}  // namespace

// The low four bits hold the ABI, capped at 15 so that a higher one cannot spill into the bits
// above. ABI 6 with all three walls gives 0x76.
uint8_t Confinement::Flags() const {
  return static_cast<uint8_t>(std::min(landlock_abi, 15)) | (namespaces ? 0x10 : 0) |
         (mount_view ? 0x20 : 0) | (threads_bounded ? 0x40 : 0);
}

Confinement Confinement::FromFlags(uint8_t flags) {
  Confinement c;
  c.landlock_abi = flags & 0x0f;
  c.namespaces = (flags & 0x10) != 0;
  c.mount_view = (flags & 0x20) != 0;
  c.threads_bounded = (flags & 0x40) != 0;
  return c;
}

// The body's order is the one ReceiveJob reads. input_fd is not closed here: the receiver gets a
// descriptor of its own for the same open file.
util::Status SendJob(int sock, const Job& job, int input_fd) {
  std::string body;
  body.push_back(static_cast<char>(job.kind));
  PutU32(body, static_cast<uint32_t>(job.max_side));
  PutU32(body, static_cast<uint32_t>(job.extension.size()));
  body += job.extension;
  PutU32(body, static_cast<uint32_t>(job.name.size()));
  body += job.name;
  body.push_back(job.ocr_pictures ? 1 : 0);
  PutU32(body, static_cast<uint32_t>(job.languages.size()));
  body += job.languages;
  PutU64(body, job.max_bytes);
  std::string frame = Frame(body);

  // The descriptor travels with the frame's first bytes.
  iovec iov{frame.data(), frame.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  // The length covers the header and one int without the padding at the end, which only CMSG_SPACE
  // counts.
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &input_fd, sizeof(int));
  ssize_t n;
  do {
    n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return util::ErrnoError("send job to decoder");
  // Any rest goes without control data, so the descriptor is sent once.
  return WriteAll(sock, std::string_view(frame).substr(static_cast<size_t>(n)));
}

// On success the caller owns input_fd; the failures after it has arrived close it here. The first
// read must be recvmsg with room for control data, because the descriptor comes with the first
// bytes and a plain recv would lose it.
util::Result<ReceivedJob> ReceiveJob(int sock) {
  char head[4];
  iovec iov{head, sizeof(head)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return util::ErrnoError("receive job");
  // The peer closed before sending a byte of a job; the code sets this apart from a broken frame.
  if (n == 0) return util::Error("", util::Error::Code::kNotFound);
  ReceivedJob received;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&received.input_fd, CMSG_DATA(c), sizeof(int));
    }
  }
  // A stream may hand over fewer bytes than asked: after 1 byte, the other 3 are read to head + 1.
  if (n < 4) {
    auto st = ReadAll(sock, head + n, static_cast<size_t>(4 - n), nullptr);
    if (!st) {
      if (received.input_fd >= 0) ::close(received.input_fd);
      return st.error();
    }
  }
  uint32_t length = 0;
  Reader(std::string_view(head, 4)).U32(length);
  auto body = ReadFrame(sock, nullptr, kMaxJobFrame, length, true);
  Reader r(body ? std::string_view(*body) : std::string_view());
  uint8_t kind = 0;
  uint32_t side = 0;
  if (!body || !r.U8(kind) || !r.U32(side) || !r.Text(received.job.extension) ||
      !r.Text(received.job.name) || received.input_fd < 0) {
    if (received.input_fd >= 0) ::close(received.input_fd);
    return util::Error("broken job frame");
  }
  // The text options close the frame; a frame without them takes their defaults.
  if (!r.Rest().empty()) {
    uint8_t ocr = 0;
    // Once a byte follows the name, all three options must be there.
    if (!r.U8(ocr) || !r.Text(received.job.languages) || !r.U64(received.job.max_bytes)) {
      ::close(received.input_fd);
      return util::Error("broken job frame");
    }
    received.job.ocr_pictures = ocr != 0;
  }
  received.job.kind = static_cast<JobKind>(kind);
  received.job.max_side = static_cast<int>(side);
  return received;
}

util::Status SendReply(int sock, const Reply& reply) {
  std::string body;
  body.reserve(reply.data.size() + reply.mime.size() + 32);
  body.push_back(static_cast<char>(reply.status));
  // The flag says whether the runs are there, whatever the caller set.
  uint8_t flags = static_cast<uint8_t>(reply.flags & ~(kTextSkipped | kTextPages));
  if (!reply.skipped.empty()) flags |= kTextSkipped;
  if (!reply.pages.empty()) flags |= kTextPages;
  body.push_back(static_cast<char>(flags));
  PutU64(body, reply.cpu_ms);
  PutU32(body, static_cast<uint32_t>(reply.mime.size()));
  body += reply.mime;
  body += reply.data;
  if (!reply.pages.empty()) {
    // After the data: the page starts, then their size; the skipped pages follow.
    std::string pages;
    // The block is the count and the starts, then its size: two pages make 4 + 2 * 4 = 12 bytes,
    // followed by the number 12.
    PutU32(pages, static_cast<uint32_t>(reply.pages.size()));
    for (uint32_t start : reply.pages) PutU32(pages, start);
    body += pages;
    PutU32(body, static_cast<uint32_t>(pages.size()));
  }
  if (!reply.skipped.empty()) {
    // After the data, which runs to the end of a frame without them: the runs of skipped pages,
    // then their size, read from the end.
    std::string skipped;
    PutU32(skipped, static_cast<uint32_t>(reply.skipped.size()));
    for (const auto& run : reply.skipped) {
      PutU32(skipped, run.first);
      PutU32(skipped, run.last);
      PutU32(skipped, static_cast<uint32_t>(run.reason.size()));
      skipped += run.reason;
    }
    body += skipped;
    PutU32(body, static_cast<uint32_t>(skipped.size()));
  }
  return WriteAll(sock, Frame(body));
}

// max_bytes limits the whole body, with its fields and closing blocks, not just the data.
util::Result<Reply> ReceiveReply(int sock, std::chrono::steady_clock::time_point deadline,
                                 uint64_t max_bytes) {
  VANDREL_ASSIGN_OR_RETURN(std::string body, ReadFrame(sock, &deadline, max_bytes));
  Reader r(body);
  Reply reply;
  uint8_t status = 0;
  // A status with a value above kRefused fails here, so adding one means moving this bound.
  if (!r.U8(status) || !r.U8(reply.flags) || !r.U64(reply.cpu_ms) || !r.Text(reply.mime) ||
      status > static_cast<uint8_t>(ReplyStatus::kRefused)) {
    return util::Error("broken reply frame");
  }
  reply.status = static_cast<ReplyStatus>(status);
  std::string_view data = r.Rest();
  if ((reply.flags & kTextSkipped) != 0) {
    uint32_t size = 0;
    // The first test keeps data.size() - 4 from wrapping below zero. With 20 bytes left and a size
    // of 12, the block starts at byte 4 and 4 bytes of data remain.
    if (data.size() < 4 || !Reader(data.substr(data.size() - 4)).U32(size) ||
        size > data.size() - 4) {
      return util::Error("broken reply frame");
    }
    Reader runs(data.substr(data.size() - 4 - size, size));
    data.remove_suffix(size + 4);
    uint32_t count = 0;
    if (!runs.U32(count)) return util::Error("broken reply frame");
    // The count reserves no memory: one larger than the block holds fails at the first short read.
    for (uint32_t i = 0; i < count; ++i) {
      SkippedPages run;
      if (!runs.U32(run.first) || !runs.U32(run.last) || !runs.Text(run.reason) || run.first < 1 ||
          run.last < run.first) {
        return util::Error("broken reply frame");
      }
      reply.skipped.push_back(std::move(run));
    }
    // SendReply sets the flag only when there are runs, so a count of 0 is broken, as are bytes
    // left over.
    if (count == 0 || !runs.Rest().empty()) return util::Error("broken reply frame");
  }
  // Taken off second because SendReply writes it first: the skipped runs, if there are any, lie
  // behind it.
  if ((reply.flags & kTextPages) != 0) {
    uint32_t size = 0;
    if (data.size() < 4 || !Reader(data.substr(data.size() - 4)).U32(size) ||
        size > data.size() - 4) {
      return util::Error("broken reply frame");
    }
    Reader starts(data.substr(data.size() - 4 - size, size));
    data.remove_suffix(size + 4);
    uint32_t count = 0;
    // The count must match the block before it sizes the vector, so it cannot claim more memory
    // than the bytes received justify. A size of 12 allows 2; a size of 14 does too, and its 2
    // spare bytes fail the check after the loop.
    if (!starts.U32(count) || count == 0 || count != (size - 4) / 4) {
      return util::Error("broken reply frame");
    }
    reply.pages.resize(count);
    for (uint32_t& start : reply.pages) {
      if (!starts.U32(start)) return util::Error("broken reply frame");
    }
    if (!starts.Rest().empty()) return util::Error("broken reply frame");
  }
  reply.data.assign(data);
  return reply;
}

}  // namespace vandrel::decoder
