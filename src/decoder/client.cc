// The server's calls: the process's pool, and thumbnails and renderings through it.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "decoder/decoder.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace vandrel::decoder {
namespace {

std::mutex pool_mu;
PoolOptions configured;
Pool* pool = nullptr;  // made once, never destroyed: workers die with the process

// A stored file opened for the worker to read; a failure to open it is no fault of its content.
util::Result<util::Fd> Input(const std::string& path) {
  auto fd = util::OpenForReading(path);
  if (!fd) return Transient(fd.error());
  return fd;
}

}  // namespace

bool IsWorkerFailure(const util::Error& error) {
  return error.message.starts_with(kWorkerFailurePrefix);
}

util::Error Transient(util::Error error) {
  error.code = util::Error::Code::kTransient;
  return error;
}

bool HasPreviewExtension(std::string_view extension) {
  // The previews' list; a test checks that the two agree.
  static constexpr std::string_view kExtensions[] = {"jpg",  "jpeg", "png",  "webp", "gif", "tif",
                                                     "tiff", "heic", "heif", "avif", "svg", "pdf",
                                                     "mp4",  "m4v",  "webm", "mov",  "mkv"};
  return std::ranges::find(kExtensions, util::ToLowerAscii(extension)) != std::end(kExtensions);
}

bool HasThumbnailExtension(std::string_view extension) {
  // Every format with text has one too: the picture a document carries, or a page of its first
  // lines.
  return HasPreviewExtension(extension) || HasTextExtension(extension, false);
}

bool HasTextExtension(std::string_view extension, bool ocr_pictures) {
  // The extractors' own list; a test checks that the two agree.
  static constexpr std::string_view kText[] = {
      "pdf",    "odt",        "ods",  "odp",      "odg",    "ott",  "docx",  "docm",  "dotx",
      "xlsx",   "xlsm",       "pptx", "pptm",     "epub",   "html", "htm",   "xhtml", "xht",
      "txt",    "text",       "md",   "markdown", "rst",    "org",  "tex",   "log",   "csv",
      "tsv",    "json",       "xml",  "yaml",     "yml",    "toml", "ini",   "cfg",   "conf",
      "srt",    "vtt",        "sub",  "ass",      "ssa",    "lrc",  "c",     "h",     "cc",
      "cpp",    "cxx",        "hpp",  "hh",       "hxx",    "m",    "mm",    "py",    "js",
      "mjs",    "cjs",        "ts",   "tsx",      "jsx",    "java", "kt",    "kts",   "go",
      "rs",     "rb",         "php",  "pl",       "pm",     "lua",  "swift", "cs",    "fs",
      "scala",  "hs",         "ml",   "clj",      "el",     "lisp", "scm",   "r",     "jl",
      "dart",   "sh",         "bash", "zsh",      "fish",   "ps1",  "bat",   "cmd",   "sql",
      "css",    "scss",       "less", "vue",      "svelte", "diff", "patch", "cmake", "mk",
      "gradle", "properties", "bib",  "nfo",      "asc",    "vcf",  "ics"};
  static constexpr std::string_view kPictures[] = {"jpg", "jpeg", "png",  "webp", "gif",
                                                   "tif", "tiff", "heic", "heif", "avif"};
  std::string ext = util::ToLowerAscii(extension);
  return std::ranges::find(kText, ext) != std::end(kText) ||
         (ocr_pictures && std::ranges::find(kPictures, ext) != std::end(kPictures));
}

void ConfigurePool(const PoolOptions& options) {
  std::lock_guard lock(pool_mu);
  configured = options;
}

Pool& ProcessPool() {
  std::lock_guard lock(pool_mu);
  if (pool == nullptr) pool = new Pool(configured);
  return *pool;
}

void StopPool() {
  Pool* running = nullptr;
  {
    std::lock_guard lock(pool_mu);
    running = pool;
  }
  if (running != nullptr) running->Stop();
}

util::Status Thumbnail(const std::string& extension, const std::string& src,
                       const std::string& dst) {
  if (!HasThumbnailExtension(extension)) return util::Ok();
  VANDREL_ASSIGN_OR_RETURN(util::Fd input, Input(src));
  auto reply = ProcessPool().Run({JobKind::kThumbnail, 0, extension, src}, input.get());
  // The caller knows which object this is and logs the worker's failure under its id.
  if (!reply) return reply.error();
  switch (reply->status) {
    case ReplyStatus::kNothing:
      return util::Ok();
    case ReplyStatus::kFailed:  // the decoder's message names the file
      util::LogError("application", reply->data);
      return util::Error(reply->data);
    case ReplyStatus::kRefused:  // no fault of the program: a warning naming the file
      util::LogWarning("application", reply->data);
      return util::Error(reply->data, util::Error::Code::kTooLarge);
    case ReplyStatus::kDone:
      break;
  }
  // A thumbnail can be made again from its file; it need not wait for the disk.
  if (auto st = util::WriteFileAtomic(dst, reply->data, util::Durable::kNo); !st) {
    util::LogError("application", fmt::format("cannot create thumbnail file '{}'", dst),
                   st.error());
    return Transient(st.error());
  }
  return util::Ok();
}

util::Result<Rendering> Render(const std::string& src, int max_side) {
  VANDREL_ASSIGN_OR_RETURN(util::Fd input, Input(src));
  VANDREL_ASSIGN_OR_RETURN(Reply reply,
                           ProcessPool().Run({JobKind::kRender, max_side, "", src}, input.get()));
  if (reply.status == ReplyStatus::kFailed) return util::Error(reply.data);
  if (reply.status == ReplyStatus::kRefused) {
    return util::Error(reply.data, util::Error::Code::kTooLarge);
  }
  if (reply.status != ReplyStatus::kDone) return util::Error("not a picture");
  return Rendering{std::move(reply.data), std::move(reply.mime)};
}

util::Result<std::optional<Text>> ExtractText(const std::string& extension, const std::string& src,
                                              const TextOptions& options) {
  if (!HasTextExtension(extension, options.ocr_pictures)) return std::optional<Text>();
  VANDREL_ASSIGN_OR_RETURN(util::Fd input, Input(src));
  Job job{JobKind::kText, 0, extension, src};
  job.ocr_pictures = options.ocr_pictures;
  job.languages = options.languages;
  job.max_bytes = options.max_bytes;
  VANDREL_ASSIGN_OR_RETURN(Reply reply, ProcessPool().Run(job, input.get()));
  switch (reply.status) {
    case ReplyStatus::kNothing:
      return std::optional<Text>();
    case ReplyStatus::kFailed:
    case ReplyStatus::kRefused:  // the extractor's message names the file
      return util::Error(reply.data);
    case ReplyStatus::kDone:
      break;
  }
  Text text;
  text.text = std::move(reply.data);
  text.truncated = (reply.flags & kTextTruncated) != 0;
  text.ocr = (reply.flags & kTextOcr) != 0;
  text.skipped = std::move(reply.skipped);
  text.pages = std::move(reply.pages);
  return std::optional<Text>(std::move(text));
}

}  // namespace vandrel::decoder
