#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

#include "app/config.h"
#include "server/http.h"
#include "server/hub.h"
#include "server/server.h"
#include "util/log.h"
#include "util/thread.h"

namespace vandrel::server {
namespace {

// Room for a burst of broadcasts between two answers; a client further behind is dropped.
constexpr size_t kSendCapacity = 16;

// The connection's client, kept alive by the connection until its close.
using ClientRef = std::shared_ptr<wsClientType>;

ClientRef* ClientOf(const mg_connection* conn) {
  return static_cast<ClientRef*>(mg_get_user_connection_data(conn));
}

// Turns off Nagle's algorithm for a connection. The server writes a frame's header and payload
// separately; without this the payload waits for the browser's delayed acknowledgement, about
// 40 ms per answer. The server's own option does not reach accepted sockets and it does not
// expose them, so the socket is found by its peer's port.
void EnableNoDelay(const mg_connection* conn) {
  const mg_request_info* ri = mg_get_request_info(conn);
  if (ri == nullptr) return;
  std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir("/proc/self/fd"), ::closedir);
  if (!fds) return;
  while (dirent* e = ::readdir(fds.get())) {
    int fd = std::atoi(e->d_name);
    sockaddr_in peer{}, local{};
    socklen_t len = sizeof peer;
    if (e->d_name[0] == '.' || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != ri->remote_port) {
      continue;
    }
    len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        ntohs(local.sin_port) != app::PortUsed.load()) {
      continue;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return;
  }
}

}  // namespace

wsClientType::wsClientType(mg_connection* conn)
    : conn_(conn), send_(std::make_shared<SendQueue>(kSendCapacity)) {
  writer_ = std::thread([this] { Write(); });
}

wsClientType::~wsClientType() { Shutdown(); }

void wsClientType::Shutdown() {
  send_->Close();
  if (writer_.joinable()) writer_.join();
}

void wsClientType::Write() {
  while (auto msg = send_->Pop()) {
    // A write error is ignored: the reader notices a broken connection.
    mg_websocket_write(conn_, MG_WEBSOCKET_OPCODE_TEXT, msg->data(), msg->size());
  }
  mg_websocket_write(conn_, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, "", 0);
}

bool wsClientType::Read(int flags, const char* data, size_t len) {
  int opcode = flags & 0x0f;
  bool fin = (flags & 0x80) != 0;
  switch (opcode) {
    case MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE:
      return false;
    case MG_WEBSOCKET_OPCODE_PING:
      mg_websocket_write(conn_, MG_WEBSOCKET_OPCODE_PONG, data, len);
      return true;
    case MG_WEBSOCKET_OPCODE_PONG:
      return true;
    case MG_WEBSOCKET_OPCODE_CONTINUATION:
      if (!in_fragments_) return false;  // a continuation without a start breaks the protocol
      fragments_.append(data, len);
      break;
    case MG_WEBSOCKET_OPCODE_TEXT:
    case MG_WEBSOCKET_OPCODE_BINARY:
      fragments_.assign(data, len);
      in_fragments_ = true;
      break;
    default:
      return false;
  }
  if (!fin) return true;
  in_fragments_ = false;
  std::string message = std::move(fragments_);
  fragments_.clear();
  // A client that the hub dropped gets no further answers.
  if (send_->closed()) return false;
  bool changed = false;
  std::string answer = util::RunOnLargeStack([&] { return wsRequest(message, &changed); });
  // The other pages show the change; this one asked for it and shows it already.
  if (changed) wsHub.Notify(wsUnrequestedResponse("OBJECTS_CHANGED"), send_);
  return send_->Push(std::move(answer));
}

int WsConnect(const mg_connection* conn, void*) {
  try {
    // The server passes a const connection here although answering needs it writable.
    auto* writable = const_cast<mg_connection*>(conn);
    if (!AtExactPath(conn, "/ws")) {
      AnswerPlain(writable, 404, "Not Found");
      return 1;
    }
    return RefuseForeignCaller(writable) ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

void WsReady(mg_connection* conn, void*) {
  try {
    EnableNoDelay(conn);
    auto client = std::make_shared<wsClientType>(conn);
    mg_set_user_connection_data(conn, new ClientRef(client));
    wsHub.Add(client->send());
  } catch (...) {
    util::LogError("webServer", "cannot register WebSocket client");
  }
}

int WsData(mg_connection* conn, int flags, char* data, size_t len, void*) {
  ClientRef* client = ClientOf(conn);
  if (client == nullptr) return 0;
  try {
    return (*client)->Read(flags, data, len) ? 1 : 0;
  } catch (...) {
    util::LogError("webServer", "WebSocket message could not be handled");
    return 0;
  }
}

void WsClose(const mg_connection* conn, void*) {
  ClientRef* client = ClientOf(conn);
  if (client == nullptr) return;
  mg_set_user_connection_data(conn, nullptr);
  try {
    wsHub.Remove((*client)->send());
  } catch (...) {
    // Its queue is closed below all the same, and the hub drops it at the next broadcast.
    util::LogError("webServer", "cannot unregister WebSocket client");
  }
  // The writer must be done with the connection before the server frees it, whoever holds the
  // last reference to the client.
  (*client)->Shutdown();
  delete client;
}

}  // namespace vandrel::server
