// "/file/<id>" sends the current content of a file object as stored, and "/render/<id>" a large
// picture of one a browser cannot show itself. A stored file is data from elsewhere: it is
// never served as anything that could run script in this origin.
#include <civetweb.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <optional>
#include <semaphore>
#include <string_view>

#include "object/object.h"
#include "preview/preview.h"
#include "server/http.h"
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
    "Cache-Control: no-cache";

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

// The id of "<prefix><decimal id>", matched exactly on the path as sent: CivetWeb also hands
// a handler longer paths and other letter cases.
std::optional<uint64_t> RouteId(mg_connection* conn, std::string_view prefix) {
  const mg_request_info* ri = mg_get_request_info(conn);
  const char* raw = ri->local_uri_raw != nullptr ? ri->local_uri_raw : ri->local_uri;
  std::string_view uri = raw != nullptr ? raw : "";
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

// The object's row and current content file; fails for a link, a deleted or unknown id.
util::Result<object::fileObject> StoredFile(uint64_t id) {
  return util::RunOnLargeStack([id]() -> util::Result<object::fileObject> {
    VANDREL_ASSIGN_OR_RETURN(util::Db db, util::DbInit());
    VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db));
    object::fileObject file;
    VANDREL_TRY(file.init_tx(tx, id));
    return file;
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

void NotFound(mg_connection* conn) { mg_send_http_error(conn, 404, "%s", "Not Found\n"); }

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

int FileHandler(mg_connection* conn, void*) {
  try {
    auto id = RouteId(conn, "/file/");
    if (!id) return 0;
    if (!FromOwnPage(conn)) {
      Refuse(conn);
      return 403;
    }
    auto file = StoredFile(*id);
    if (!file) {
      NotFound(conn);
      return 404;
    }
    ServedType type = ServedTypeOf(file->path);
    std::string headers(kStoredFileHeaders);
    if (type.download) {
      headers += "\r\nContent-Disposition: attachment; filename*=UTF-8''" + DispositionName(*file);
    }
    // Streams the file with ranges, conditional requests and HEAD.
    mg_send_mime_file2(conn, file->path.c_str(), type.mime.c_str(), headers.c_str());
    return 200;
  } catch (...) {
    return 500;
  }
}

int RenderHandler(mg_connection* conn, void*) {
  try {
    auto id = RouteId(conn, "/render/");
    if (!id) return 0;
    if (!FromOwnPage(conn)) {
      Refuse(conn);
      return 403;
    }
    auto file = StoredFile(*id);
    if (!file) {
      NotFound(conn);
      return 404;
    }
    // The content, and so its rendering, changes only with the hash.
    std::string etag = fmt::format("\"{}-{}\"", file->hash, kRenderSide);
    const char* match = mg_get_header(conn, "If-None-Match");
    if (match != nullptr && etag == match) {
      std::string head = fmt::format("HTTP/1.1 304 Not Modified\r\nETag: {}\r\n{}\r\n\r\n", etag,
                                     kStoredFileHeaders);
      mg_write(conn, head.data(), head.size());
      return 304;
    }
    // Each rendering holds a decoded picture: two at a time bound the memory they take.
    static std::counting_semaphore<2> slots(2);
    slots.acquire();
    struct Release {
      ~Release() { slots.release(); }
    } release;
    auto rendering =
        util::RunOnLargeStack([&] { return preview::Render(file->path, kRenderSide); });
    if (!rendering) {
      util::LogWarning("webServer", fmt::format("cannot render object {}", *id), rendering.error());
      NotFound(conn);
      return 404;
    }
    std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nETag: {}\r\n{}\r\n\r\n",
        rendering->mime, rendering->data.size(), etag, kStoredFileHeaders);
    mg_write(conn, head.data(), head.size());
    if (std::string_view(mg_get_request_info(conn)->request_method) != "HEAD") {
      mg_write(conn, rendering->data.data(), rendering->data.size());
    }
    return 200;
  } catch (...) {
    return 500;
  }
}

}  // namespace vandrel::server
