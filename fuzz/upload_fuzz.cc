// "/upload" on the real HTTP server: CivetWeb's multipart parsing and the upload's callbacks.
// An input's first line (without its line end) is the boundary, the rest the request's body, sent as a browser would
// over a loopback connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_store.h"
#include "server/http.h"

namespace vandrel::fuzz {
namespace {

FuzzStore* store = nullptr;
int port = 0;

// Closes the socket however the exchange ends.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Closes with a reset: a connection left waiting out its time would hold its port, and a
  // long run would use up the ports of the loopback address.
  ~Socket() {
    if (fd_ < 0) return;
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Sends the request and reads until the server closes. A server that neither answers nor
// closes within a few seconds hangs; aborting keeps the input.
void Exchange(const std::string& request) {
  Socket s;
  if (s.fd() < 0) Die("socket");
  timeval limit{5, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // libFuzzer's timer interrupts; the connection goes on being made.
    int err = errno;
    if (err == EINTR) {
      pollfd p{s.fd(), POLLOUT, 0};
      while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) Die(std::string("connect: ") + std::strerror(err));
  }
  for (size_t done = 0; done < request.size();) {
    ssize_t n = ::send(s.fd(), request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The server may answer and close before it has read everything.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) Die("the server did not answer");
    if (n <= 0) return;
  }
}

}  // namespace
}  // namespace vandrel::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace vandrel;
  fuzz::PrepareProcess();
  static fuzz::FuzzStore store;
  store.Snapshot();
  fuzz::store = &store;
  auto listening = server::HttpStart(0);
  if (!listening) fuzz::Die(listening.error().message);
  fuzz::port = *listening;
  // Before the store goes: requests in progress use it.
  std::atexit([] { server::HttpStop(1000); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vandrel;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t eol = input.find('\n');
  std::string_view boundary = input.substr(0, eol);
  if (boundary.ends_with('\r')) boundary.remove_suffix(1);
  std::string_view body = eol == std::string_view::npos ? "" : input.substr(eol + 1);
  fuzz::store->Restore();
  std::string request = "POST /upload HTTP/1.1\r\nHost: localhost\r\n";
  request += "Content-Type: multipart/form-data; boundary=";
  request += boundary;
  request += "\r\nContent-Length: " + std::to_string(body.size());
  request += "\r\nConnection: close\r\n\r\n";
  request += body;
  fuzz::Exchange(request);
  return 0;
}
