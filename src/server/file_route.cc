// "/file/<id>" sends the current content of a file object as stored, "/render/<id>" a large
// picture of one a browser cannot show itself, and "/text/<id>" the text read from it. A stored
// file is data from elsewhere: it is never served as anything that could run script in this origin.
#include <civetweb.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string_view>
#include <variant>
#include <vector>

#include "decoder/decoder.h"
#include "object/object.h"
#include "server/http.h"
#include "server/store_handles.h"
#include "util/database.h"
#include "util/files.h"
#include "util/log.h"
#include "util/thread.h"

namespace vandrel::server {
namespace {

// Longest side of a rendering: a large screen's width.
constexpr int kRenderSide = 2048;

// Every answer carries these: the browser takes the type as given, and a document it shows
// anyway runs without script, in an origin of its own.
constexpr std::string_view kStoredFileHeaders =
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: sandbox\r\n"
    "Cross-Origin-Resource-Policy: same-origin\r\n"
    "Cache-Control: no-cache\r\n";

constexpr size_t kChunk = 64 * 1024;

// Types a browser shows as pictures, sound, video or in its PDF viewer; none runs script in
// the page that shows it.
constexpr std::string_view kShownAsTheyAre[] = {
    "image/jpeg", "image/png",       "image/gif",       "image/webp",       "image/avif",
    "image/bmp",  "image/x-ms-bmp",  "image/tiff",      "image/heic",       "image/heif",
    "video/mp4",  "video/webm",      "video/quicktime", "video/x-matroska", "video/x-m4v",
    "video/ogg",  "audio/mpeg",      "audio/ogg",       "audio/flac",       "audio/x-flac",
    "audio/wav",  "audio/x-wav",     "audio/mp4",       "audio/x-m4a",      "audio/aac",
    "audio/webm", "application/pdf",
};

// The id of "<prefix><decimal id>", matched exactly on the path as sent and as cleaned:
// CivetWeb also hands a handler longer paths and other letter cases.
std::optional<uint64_t> RouteId(mg_connection* conn, std::string_view prefix) {
  const mg_request_info* ri = mg_get_request_info(conn);
  if (ri->local_uri_raw == nullptr || ri->local_uri == nullptr) return std::nullopt;
  std::string_view uri = ri->local_uri_raw;
  if (uri != ri->local_uri) return std::nullopt;
  if (!uri.starts_with(prefix)) return std::nullopt;
  std::string_view digits = uri.substr(prefix.size());
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // One spelling per object: no sign, no leading zero, nothing after the digits.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits[0] == '0' && digits.size() > 1)) {
    return std::nullopt;
  }
  return id;
}

// A stored file and how it is served.
struct Stored {
  object::fileObject file;
  ServedType type;
};

// How contents are served, by their hash: a video is asked for in many ranges, and each would
// otherwise load the type detector's database on a thread of its own.
ServedType CachedServedType(const object::fileObject& file) {
  static std::mutex mu;
  static std::map<std::string, ServedType> known;
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(file.hash); it != known.end()) return it->second;
  }
  ServedType type = ServedTypeOf(file.path);
  std::lock_guard lock(mu);
  if (known.size() >= 1000) known.clear();
  known.emplace(file.hash, type);
  return type;
}

// The object's row and current content file, and its type when `typed`; fails for a link, a
// deleted or unknown id. The work needs more stack than the server's threads have.
util::Result<Stored> StoredFile(uint64_t id, bool typed) {
  return util::RunOnLargeStack([id, typed]() -> util::Result<Stored> {
    util::DbPool::Lease handle = TakeStoreHandle();
    VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(handle.db()));
    Stored stored;
    VANDREL_TRY(stored.file.init_tx(tx, id));
    if (typed) stored.type = CachedServedType(stored.file);
    return stored;
  });
}

// No NUL among the first bytes: shown as text.
bool LooksLikeText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n >= 0 && std::string_view(buf, static_cast<size_t>(n)).find('\0') == std::string::npos;
}

// "name.ext" for a Content-Disposition header, every byte outside a safe set percent-encoded.
std::string DispositionName(const object::fileObject& file) {
  std::string name = file.extension.empty() ? file.name : file.name + "." + file.extension;
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out.empty() ? "file" : out;
}

// Shown in place or downloaded, always with the object's own name: a browser's PDF viewer titles
// the file with it, and a download keeps it.
std::string Disposition(const Stored& stored) {
  return std::string(stored.type.download ? "attachment" : "inline") + "; filename*=UTF-8''" +
         DispositionName(stored.file);
}

void NotFound(mg_connection* conn) { mg_send_http_error(conn, 404, "%s", "Not Found\n"); }

// Starts an answer with the given status and the headers every stored file carries.
void StartAnswer(mg_connection* conn, int status, const std::string& etag) {
  mg_response_header_start(conn, status);
  mg_response_header_add_lines(conn, std::string(kStoredFileHeaders).c_str());
  mg_response_header_add(conn, "ETag", etag.c_str(), -1);
}

bool IsHead(mg_connection* conn) {
  return std::string_view(mg_get_request_info(conn)->request_method) == "HEAD";
}

bool NotModified(mg_connection* conn, const std::string& etag) {
  const char* match = mg_get_header(conn, "If-None-Match");
  return match != nullptr && MatchesAnyTag(match, etag);
}

}  // namespace

bool MatchesAnyTag(std::string_view header, std::string_view etag) {
  // The weak comparison: "W/" prefixes are ignored on both sides.
  auto strip = [](std::string_view tag) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
  };
  etag = strip(etag);
  while (!header.empty()) {
    size_t start = header.find_first_not_of(" \t,");
    if (start == std::string_view::npos) break;
    header.remove_prefix(start);
    if (header.front() == '*') return true;
    size_t open = header.starts_with("W/") ? 2 : 0;
    if (header.size() <= open || header[open] != '"') return false;  // malformed
    size_t close = header.find('"', open + 1);
    if (close == std::string_view::npos) return false;
    if (strip(header.substr(0, close + 1)) == etag) return true;
    header.remove_prefix(close + 1);
  }
  return false;
}

ByteRange RequestedRange(const char* header, const char* if_range, const std::string& etag,
                         uint64_t size) {
  ByteRange whole{0, size, ByteRange::kWhole};
  // An empty file has no byte to ask for; it is sent whole (empty) rather than refused.
  if (header == nullptr || size == 0) return whole;
  // A copy kept under another validator gets the whole new content.
  if (if_range != nullptr && etag != if_range) return whole;
  std::string_view spec = header;
  if (!spec.starts_with("bytes=")) return whole;
  spec.remove_prefix(6);
  size_t dash = spec.find('-');
  // One range only; several, or anything malformed, is answered with the whole content.
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return whole;
  auto number = [](std::string_view text) -> std::optional<uint64_t> {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
  };
  std::string_view first_text = spec.substr(0, dash), last_text = spec.substr(dash + 1);
  if (first_text.empty()) {  // the last n bytes
    auto n = number(last_text);
    if (!n) return whole;
    if (*n == 0 || size == 0) return {0, 0, ByteRange::kUnsatisfiable};
    uint64_t length = std::min(*n, size);
    return {size - length, length, ByteRange::kPart};
  }
  auto first = number(first_text);
  std::optional<uint64_t> last =
      last_text.empty() ? std::optional<uint64_t>(UINT64_MAX) : number(last_text);
  if (!first || !last || *last < *first) return whole;
  if (*first >= size) return {0, 0, ByteRange::kUnsatisfiable};
  uint64_t end = std::min(*last, size - 1);
  return {*first, end - *first + 1, ByteRange::kPart};
}

namespace {

// Sends the object's current content, streamed from its file: the whole of it or the one
// range asked for, with its validator, and only the head for HEAD.
int SendStoredFile(mg_connection* conn, const Stored& stored) {
  const object::fileObject& file = stored.file;
  int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    NotFound(conn);
    return 404;
  }
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  std::string etag = fmt::format("\"{}\"", file.hash);
  if (NotModified(conn, etag)) {
    StartAnswer(conn, 304, etag);
    mg_response_header_send(conn);
    return 304;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  ByteRange range =
      RequestedRange(mg_get_header(conn, "Range"), mg_get_header(conn, "If-Range"), etag, size);
  if (range.kind == ByteRange::kUnsatisfiable) {
    StartAnswer(conn, 416, etag);
    mg_response_header_add(conn, "Content-Range", fmt::format("bytes */{}", size).c_str(), -1);
    mg_response_header_add(conn, "Content-Length", "0", -1);
    mg_response_header_send(conn);
    return 416;
  }
  const ServedType& type = stored.type;
  int status = range.kind == ByteRange::kPart ? 206 : 200;
  StartAnswer(conn, status, etag);
  mg_response_header_add(conn, "Content-Type", type.mime.c_str(), -1);
  mg_response_header_add(conn, "Content-Length", std::to_string(range.length).c_str(), -1);
  mg_response_header_add(conn, "Accept-Ranges", "bytes", -1);
  if (status == 206) {
    mg_response_header_add(
        conn, "Content-Range",
        fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size).c_str(),
        -1);
  }
  mg_response_header_add(conn, "Content-Disposition", Disposition(stored).c_str(), -1);
  mg_response_header_send(conn);
  if (IsHead(conn)) return status;
  // The server's threads have small stacks; the buffer lives on the heap.
  std::vector<char> buf(kChunk);
  for (uint64_t sent = 0; sent < range.length;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, range.length - sent));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(range.first + sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file shrank: the answer ends short and the browser sees it
    if (mg_write(conn, buf.data(), static_cast<size_t>(n)) <= 0) break;  // the browser left
    sent += static_cast<uint64_t>(n);
  }
  return status;
}

}  // namespace

ServedType ServedTypeOf(const std::string& path) {
  auto mime = util::GetFileType(path);
  if (mime) {
    for (std::string_view shown : kShownAsTheyAre) {
      if (*mime == shown) return {*mime, false};
    }
  }
  // An empty file, text of any kind (HTML, SVG and XML included) and everything else.
  if (!mime || LooksLikeText(path)) return {"text/plain; charset=utf-8", false};
  return {"application/octet-stream", true};
}

namespace {

// What "<prefix><id>" names, once the caller is checked; otherwise the status answered (0: not
// this route's path, for the static files).
std::variant<Stored, int> Route(mg_connection* conn, std::string_view prefix, bool typed) {
  auto id = RouteId(conn, prefix);
  if (!id) return 0;
  if (RefuseForeignCaller(conn) || RefuseForeignEmbedder(conn)) return 403;
  auto stored = StoredFile(*id, typed);
  if (!stored) {
    NotFound(conn);
    return 404;
  }
  return std::move(*stored);
}

}  // namespace

int FileHandler(mg_connection* conn, void*) {
  try {
    auto routed = Route(conn, "/file/", true);
    if (const int* status = std::get_if<int>(&routed)) return *status;
    return SendStoredFile(conn, std::get<Stored>(routed));
  } catch (...) {
    return 500;
  }
}

namespace {

// Where pages begin, as offsets into the text in UTF-16 code units (as the page indexes text)
// joined by commas; starts are bytes of the UTF-8 text, in order.
std::string PageStarts(const std::string& text, const std::vector<uint32_t>& pages) {
  std::string out;
  size_t byte = 0;
  uint64_t units = 0;
  for (uint32_t start : pages) {
    for (; byte < start && byte < text.size(); ++byte) {
      auto c = static_cast<uint8_t>(text[byte]);
      if ((c & 0xc0) != 0x80) units += c >= 0xf0 ? 2 : 1;
    }
    if (!out.empty()) out += ',';
    out += std::to_string(units);
  }
  return out;
}

}  // namespace

int TextHandler(mg_connection* conn, void*) {
  try {
    auto id = RouteId(conn, "/text/");
    if (!id) return 0;
    if (RefuseForeignCaller(conn) || RefuseForeignEmbedder(conn)) return 403;
    auto text = util::RunOnLargeStack([&]() -> util::Result<std::optional<object::ObjectText>> {
      util::DbPool::Lease handle = TakeStoreHandle();
      VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(handle.db()));
      return object::ReadObjectText_tx(tx, *id);
    });
    if (!text) {
      if (!text.error().is(util::Error::Code::kNoRows)) {
        util::LogWarning("webServer", fmt::format("cannot read the text of object {}", *id),
                         text.error());
      }
      NotFound(conn);
      return 404;
    }
    // The text is what the worker read from the file: sent as plain text like the file itself.
    // It changes without the content (OCR switched on), so it has no validator.
    int status = *text ? 200 : 204;
    mg_response_header_start(conn, status);
    mg_response_header_add_lines(conn, std::string(kStoredFileHeaders).c_str());
    if (*text) {
      mg_response_header_add(conn, "Content-Type", "text/plain; charset=utf-8", -1);
      mg_response_header_add(conn, "Content-Length", std::to_string((*text)->text.size()).c_str(),
                             -1);
      if ((*text)->truncated) mg_response_header_add(conn, "X-Text-Cut", "1", -1);
      if (!(*text)->pages.empty()) {
        mg_response_header_add(conn, "X-Text-Pages",
                               PageStarts((*text)->text, (*text)->pages).c_str(), -1);
      }
    }
    mg_response_header_send(conn);
    if (*text && !IsHead(conn)) mg_write(conn, (*text)->text.data(), (*text)->text.size());
    return status;
  } catch (...) {
    return 500;
  }
}

int RenderHandler(mg_connection* conn, void*) {
  try {
    auto routed = Route(conn, "/render/", false);
    if (const int* status = std::get_if<int>(&routed)) return *status;
    uint64_t id = std::get<Stored>(routed).file.id;
    // The content, and so its rendering, changes only with the hash.
    const object::fileObject* file = &std::get<Stored>(routed).file;
    std::string etag = fmt::format("\"{}-{}\"", file->hash, kRenderSide);
    if (NotModified(conn, etag)) {
      StartAnswer(conn, 304, etag);
      mg_response_header_send(conn);
      return 304;
    }
    // Each rendering holds a decoded picture: two at a time bound the memory they take.
    static std::counting_semaphore<2> slots(2);
    slots.acquire();
    struct Release {
      ~Release() { slots.release(); }
    } release;
    auto rendering = util::RunOnLargeStack([&]() -> util::Result<decoder::Rendering> {
      // A content whose preview failed before, or took the program down, is not decoded again.
      util::DbPool::Lease handle = TakeStoreHandle();
      VANDREL_ASSIGN_OR_RETURN(bool failed, object::PreviewFailed_db(handle.db(), file->hash));
      if (failed) return util::Error("its preview failed before");
      object::DecodingMark decoding(object::DecodeKind::kPreview, file->hash);
      return decoder::Render(file->path, kRenderSide);
    });
    if (!rendering) {
      util::LogWarning("webServer", fmt::format("cannot render object {}", id), rendering.error());
      NotFound(conn);
      return 404;
    }
    StartAnswer(conn, 200, etag);
    mg_response_header_add(conn, "Content-Type", rendering->mime.c_str(), -1);
    mg_response_header_add(conn, "Content-Length", std::to_string(rendering->data.size()).c_str(),
                           -1);
    mg_response_header_send(conn);
    if (!IsHead(conn)) mg_write(conn, rendering->data.data(), rendering->data.size());
    return 200;
  } catch (...) {
    return 500;
  }
}

}  // namespace vandrel::server
