// What the server takes from a worker: a worker may be run by a hostile file, so its reply is
// outside input, checked against the job it answers before anything of it is used.
#include <fmt/format.h>

#include <algorithm>

#include "decoder/decoder.h"
#include "util/text.h"

namespace vandrel::decoder {
namespace {

constexpr uint64_t kKiB = 1 << 10, kMiB = 1 << 20;
// A thumbnail is 128 pixels wide and at most 4096 high: 2 MiB of pixels, less once encoded.
constexpr uint64_t kMaxThumbnailBytes = 4 * kMiB;
// Room for a reply's fields, a decoder's message and the list of skipped pages.
constexpr uint64_t kReplyRoom = 64 * kKiB;
// The most runs of skipped pages taken from a text reply.
constexpr size_t kMaxSkippedRuns = 32;
// The most page starts taken from a text reply: as many as the extractors list.
constexpr size_t kMaxPageStarts = 4096;

// The type of an encoded picture by its first bytes: PNG or JPEG, nothing else.
const char* PictureType(std::string_view data) {
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (data.starts_with("\xff\xd8\xff")) return "image/jpeg";
  return nullptr;
}

util::Error Refused(std::string what) {
  return util::Error("worker sent a reply that does not fit its job: " + std::move(what));
}

// The most a job's result may hold.
uint64_t MaxResultBytes(const Job& job) {
  switch (job.kind) {
    case JobKind::kThumbnail:
      return kMaxThumbnailBytes;
    case JobKind::kRender: {
      // Four bytes a pixel and a little for PNG's filters, as a bound on any encoding.
      auto side = static_cast<uint64_t>(std::max(job.max_side, 1));
      return side * side * 4 + side * 4 + kMiB;
    }
    case JobKind::kText:
      return job.max_bytes > 0 ? job.max_bytes : TextOptions{}.max_bytes;
    default:
      return kMaxThumbnailBytes;
  }
}

}  // namespace

uint64_t MaxReplyBytes(const Job& job) { return MaxResultBytes(job) + kReplyRoom; }

util::Status CheckReply(const Job& job, Reply& reply) {
  if (job.kind != JobKind::kText || reply.status != ReplyStatus::kDone) {
    reply.skipped.clear();
    reply.pages.clear();
  }
  // Skipped pages are told in the log: as many as a document of ours lists, one line each.
  if (reply.skipped.size() > kMaxSkippedRuns) reply.skipped.resize(kMaxSkippedRuns);
  for (auto& run : reply.skipped) run.reason = util::OneLine(run.reason, kMaxReasonBytes);
  switch (reply.status) {
    case ReplyStatus::kFailed:
    case ReplyStatus::kRefused:
      reply.mime.clear();
      reply.data = util::OneLine(reply.data, kMaxReasonBytes);
      return util::Ok();
    case ReplyStatus::kNothing:
      reply.mime.clear();
      reply.data.clear();
      return util::Ok();
    case ReplyStatus::kDone:
      break;
  }
  uint64_t most = MaxResultBytes(job);
  if (reply.data.size() > most) {
    return Refused(
        fmt::format("{} bytes where at most {} were asked for", reply.data.size(), most));
  }
  switch (job.kind) {
    case JobKind::kThumbnail:
    case JobKind::kRender: {
      const char* type = PictureType(reply.data);
      if (type == nullptr) return Refused("a picture that is neither PNG nor JPEG");
      reply.mime = type;
      return util::Ok();
    }
    case JobKind::kText:
      if (!util::IsValidUtf8(reply.data)) return Refused("a text that is not UTF-8");
      // Page starts only point the way: ones out of order or past the text are dropped.
      if (reply.pages.size() > kMaxPageStarts ||
          !std::is_sorted(reply.pages.begin(), reply.pages.end()) ||
          (!reply.pages.empty() && reply.pages.back() > reply.data.size())) {
        reply.pages.clear();
      }
      reply.mime = "text/plain; charset=utf-8";
      reply.flags &= kTextTruncated | kTextOcr | kTextSkipped;
      return util::Ok();
    default:
      return util::Ok();  // the kinds of tests
  }
}

}  // namespace vandrel::decoder
