// The frames between the server and a decoder worker over their socketpair: a job (its kind,
// its parameters and the input file as an open descriptor) and the worker's reply (the result
// as bytes, or the decoder's message). Each frame is a 4-byte length and that many bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vandrel::decoder {

enum class JobKind : uint8_t {
  kThumbnail = 1,  // the thumbnail of the input, by its extension and content
  kRender = 2,     // the input fitted into max_side × max_side
  kText = 3,       // the input's text in UTF-8, by its extension and content
  // Kinds only a worker started for tests takes: one that never ends, and one that tries an act
  // its sandbox forbids (`max_side` picks which: ForbiddenCall).
  kTestHang = 100,
  kTestForbidden = 101,
};

// What a worker taken over by a hostile file might try. Those that name a process or a file
// take it from the job's name.
enum class ForbiddenCall : int {
  kOpenForWriting = 0,
  kSocket = 1,
  kExecve = 2,
  kSignalThroughDescriptor = 3,  // SIGKILL to the process named, by O_ASYNC on a pipe
  kRecordLock = 4,               // a read lock on the WAL write lock of the database named
  kReadFile = 5,                 // the bytes of the file named, or the names in the folder named
  kManyThreads = 6,              // as many threads as it can start: their count
};

struct Job {
  Job() = default;
  // A job of every kind but kText, whose options are then set by name.
  Job(JobKind kind_, int max_side_, std::string extension_, std::string name_)
      : kind(kind_),
        max_side(max_side_),
        extension(std::move(extension_)),
        name(std::move(name_)) {}

  JobKind kind = JobKind::kThumbnail;
  int max_side = 0;
  std::string extension;
  // The input's name in the server, for the worker's messages only: it opens no path.
  std::string name;
  // For kText: pictures are read by OCR too; Tesseract's languages joined by '+'; the most text
  // to send back (0: the worker's default).
  bool ocr_pictures = false;
  std::string languages;
  uint64_t max_bytes = 0;
};

enum class ReplyStatus : uint8_t {
  kDone = 0,     // data and mime hold the result
  kNothing = 1,  // the input is no format this job makes anything of
  kFailed = 2,   // data holds the decoder's message
  kRefused = 3,  // data holds the message: the content is beyond what may be decoded
};

// Flags of a kText reply.
inline constexpr uint8_t kTextTruncated = 1;  // the input held more text than max_bytes
inline constexpr uint8_t kTextOcr = 2;        // some of the text was read by OCR
inline constexpr uint8_t kTextSkipped = 4;    // pages were skipped: the frame lists them last
inline constexpr uint8_t kTextPages = 8;      // the frame lists where pages begin, before those

// Pages first to last (counted from 1) of a document whose text is missing, and why.
struct SkippedPages {
  uint32_t first = 0;
  uint32_t last = 0;
  std::string reason;
};

// Which walls of its sandbox stand in a worker, told in the flags of its first reply.
struct Confinement {
  int landlock_abi = 0;     // 0: no Landlock
  bool namespaces = false;  // own user and network namespaces: no network, threads counted
  bool mount_view = false;  // a root of read-only copies of what it may read
  bool threads_bounded = false;

  // Whether the worker can still read files it should not (neither Landlock nor its own root).
  bool ReadsEverything() const { return landlock_abi == 0 && !mount_view; }
  uint8_t Flags() const;
  static Confinement FromFlags(uint8_t flags);
};

struct Reply {
  ReplyStatus status = ReplyStatus::kFailed;
  uint8_t flags = 0;
  std::string mime;
  std::string data;
  // The worker's processor time so far, which its limit counts.
  uint64_t cpu_ms = 0;
  // Of a kText reply: runs of pages whose text could not be read (kTextSkipped is set with
  // them when sent).
  std::vector<SkippedPages> skipped;
  // Of a kText reply: where each page after the first begins, in bytes of data (kTextPages is
  // set with them when sent).
  std::vector<uint32_t> pages;
};

// Sends a job with input_fd attached; the descriptor stays the caller's.
util::Status SendJob(int sock, const Job& job, int input_fd);

// Receives the next job and the descriptor that came with it (the caller closes it). Fails at
// the end of the stream with an empty message.
struct ReceivedJob {
  Job job;
  int input_fd = -1;
};
util::Result<ReceivedJob> ReceiveJob(int sock);

util::Status SendReply(int sock, const Reply& reply);

// Waits for the reply until the deadline; a time-out fails with code kBusy, the end of the
// stream (the worker died) with code kNotFound. A frame announcing more than max_bytes fails
// with code kTooLarge before anything is held for it; a long one is held only as it arrives.
util::Result<Reply> ReceiveReply(int sock, std::chrono::steady_clock::time_point deadline,
                                 uint64_t max_bytes);

}  // namespace vandrel::decoder
