#include "server/http.h"

#include <civetweb.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "app/config.h"
#include "server/hub.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace vandrel::server {
namespace {

mg_context* web_server = nullptr;

// The host part of "host[:port]"; empty when the port is malformed.
std::string_view HostName(std::string_view host) {
  std::string_view name = host;
  std::string_view rest;
  if (host.starts_with("[")) {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return {};
    name = host.substr(0, end + 1);
    rest = host.substr(end + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    rest = host.substr(colon);
  }
  if (!rest.empty()) {
    std::string_view port = rest.substr(1);
    if (rest[0] != ':' || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return {};
    }
  }
  return name;
}

}  // namespace

// Written by hand: the server's own error answer leaves out the status line for requests that
// ask for a WebSocket upgrade.
void AnswerPlain(mg_connection* conn, int status, std::string_view reason) {
  std::string text = fmt::format(
      "HTTP/1.1 {0} {1}\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: {2}\r\n"
      "Connection: close\r\n"
      "\r\n"
      "{1}\n",
      status, reason, reason.size() + 1);
  mg_write(conn, text.data(), text.size());
}

namespace {

// Runs before every request: a page that rebound its own name to this address is refused
// everywhere. Origins are checked by the handlers that act on the user's behalf.
int BeginRequest(mg_connection* conn) {
  try {
    const char* host = mg_get_header(conn, "Host");
    if (host == nullptr || !IsLoopbackHost(host)) {
      AnswerPlain(conn, 403, "Forbidden");
      return 1;
    }
    return 0;
  } catch (...) {
    return 1;
  }
}

int LogMessage(const mg_connection*, const char* message) {
  try {
    util::LogInfo("webServer", message != nullptr ? message : "");
  } catch (...) {
    // The log itself failed: there is nowhere left to say so.
  }
  return 1;
}

// A thumbnail's type is that of its content: one of a PDF or a video is a JPEG or PNG under
// the object's own extension. Anything else is no thumbnail of ours.
const char* ThumbnailType(const std::string& path) {
  char head[4] = {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n == 4 && std::memcmp(head, "\x89PNG", 4) == 0) return "image/png";
  if (n >= 3 && std::memcmp(head, "\xFF\xD8\xFF", 3) == 0) return "image/jpeg";
  return nullptr;
}

int ThumbHandler(mg_connection* conn, void*) {
  try {
    const mg_request_info* ri = mg_get_request_info(conn);
    const char* raw = ri->local_uri_raw != nullptr ? ri->local_uri_raw : ri->local_uri;
    std::string_view uri = raw != nullptr ? raw : "";
    constexpr std::string_view kPrefix = "/thumbs/";
    if (!uri.starts_with(kPrefix)) return 0;  // "/thumbs" itself is a static path
    if (RefuseForeignEmbedder(conn)) return 403;
    std::string file = ThumbnailFile(uri.substr(kPrefix.size()));
    const char* type = ThumbnailType(file);
    if (type == nullptr) {
      // Never served by its name: a file there that is no PNG or JPEG shows as missing.
      file = app::DataFile("www/images/noImage.png");
      type = "image/png";
    }
    mg_send_mime_file2(conn, file.c_str(), type,
                       "X-Content-Type-Options: nosniff\r\n"
                       "Content-Security-Policy: sandbox\r\n"
                       "Cross-Origin-Resource-Policy: same-origin");
    return 200;
  } catch (...) {
    return 500;
  }
}

constexpr const char* kPageHeaders =
    "Content-Security-Policy: default-src 'self'; script-src 'self'; connect-src 'self'; "
    "img-src 'self' data: blob:; media-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'\r\n"
    "X-Frame-Options: DENY";

util::Result<mg_context*> Listen(int port) {
  std::string ports = fmt::format("127.0.0.1:{}", port);
  std::string root = app::DataFile("www");
  const char* options[] = {
      "listening_ports",
      ports.c_str(),
      "document_root",
      root.c_str(),
      "enable_directory_listing",
      "no",
      // The pages change with the application; browsers revalidate them every time.
      "static_file_max_age",
      "0",
      "num_threads",
      "32",
      // Bounds a write to a browser that stopped reading.
      "request_timeout_ms",
      "30000",
      // Idle WebSocket reads wake once a second: pings find dead peers, and a stop never waits
      // long for them.
      "websocket_timeout_ms",
      "1000",
      "enable_websocket_ping_pong",
      "yes",
      // CivetWeb allows every origin to read its answers by default; a page of another site
      // could then read the person's thumbnails.
      "access_control_allow_origin",
      "",
      // The page and its files: no other site may frame them (clickjacking), and the page runs
      // only its own scripts and speaks only to this server.
      "additional_header",
      kPageHeaders,
      nullptr,
  };
  mg_callbacks callbacks{};
  callbacks.begin_request = BeginRequest;
  callbacks.log_message = LogMessage;
  mg_init_data init{&callbacks, nullptr, options};
  char text[256] = "";
  mg_error_data error{nullptr, text, sizeof text};
  mg_context* ctx = mg_start2(&init, &error);
  if (ctx == nullptr) return util::Error(text[0] != '\0' ? text : "cannot start web server");
  return ctx;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string name = util::ToLowerAscii(HostName(host));
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

bool SameOrigin(std::string_view origin, std::string_view host) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = origin.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return !authority.empty() && util::EqualFoldAscii(authority, host);
}

bool AtExactPath(const mg_connection* conn, std::string_view path) {
  const mg_request_info* ri = mg_get_request_info(conn);
  // The raw path is decoded but not cleaned ("//ws", "/ws/."), the other one cleaned; both
  // must be the path itself.
  return ri != nullptr && ri->local_uri_raw != nullptr && ri->local_uri != nullptr &&
         ri->local_uri_raw == path && ri->local_uri == path;
}

bool RefuseForeignCaller(mg_connection* conn) {
  const char* host = mg_get_header(conn, "Host");
  const char* origin = mg_get_header(conn, "Origin");
  if (host != nullptr && IsLoopbackHost(host) && (origin == nullptr || SameOrigin(origin, host))) {
    return false;
  }
  AnswerPlain(conn, 403, "Forbidden");
  return true;
}

bool RefuseForeignEmbedder(mg_connection* conn) {
  const char* site = mg_get_header(conn, "Sec-Fetch-Site");
  if (site == nullptr) return false;
  std::string value = util::ToLowerAscii(site);
  if (value != "cross-site" && value != "same-site") return false;
  AnswerPlain(conn, 403, "Forbidden");
  return true;
}

std::string ThumbnailFile(std::string_view name) {
  bool escapes =
      name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos;
  if (!escapes) {
    std::string candidate = util::JoinPath(app::Path.Get().Thumbnails, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return app::DataFile("www/images/noImage.png");
}

util::Result<int> HttpStart(int port) {
  static const unsigned init = mg_init_library(0);
  (void)init;
  VANDREL_ASSIGN_OR_RETURN(mg_context * ctx, Listen(port));
  mg_set_request_handler(ctx, "/thumbs", ThumbHandler, nullptr);
  mg_set_request_handler(ctx, "/file", FileHandler, nullptr);
  mg_set_request_handler(ctx, "/render", RenderHandler, nullptr);
  mg_set_request_handler(ctx, "/text", TextHandler, nullptr);
  mg_set_request_handler(ctx, "/upload", UploadHandler, nullptr);
  mg_set_websocket_handler(ctx, "/ws", WsConnect, WsReady, WsData, WsClose, nullptr);
  mg_server_port ports[4] = {};
  int n = mg_get_server_ports(ctx, 4, ports);
  if (n < 1) {
    mg_stop(ctx);
    return util::Error("web server reports no listening port");
  }
  web_server = ctx;
  return ports[0].port;
}

bool HttpStop(int deadline_ms) {
  if (web_server == nullptr) return true;
  mg_context* ctx = web_server;
  web_server = nullptr;
  // Browsers are asked to close first, so their connections end at once.
  wsHub.DropAll();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> stopped = done->get_future();
  std::thread([ctx, done] {
    mg_stop(ctx);
    done->set_value();
  }).detach();
  return stopped.wait_for(std::chrono::milliseconds(deadline_ms)) == std::future_status::ready;
}

bool HttpRunning() { return web_server != nullptr; }

}  // namespace vandrel::server
