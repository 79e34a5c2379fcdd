// The WebSocket router on a real store: each input is one message as a browser sends it.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/config.h"
#include "fuzz/fuzz_store.h"
#include "server/server.h"
#include "server/watcher.h"
#include "update/internal.h"
#include "util/json.h"

namespace vandrel::fuzz {
namespace {

// A loopback port bound but never listening: the update check is refused at once, and no
// other program can take the port while the run lasts.
std::string RefusingAddress() {
  static const int fd = [] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Die("cannot bind a loopback port");
    }
    return s;
  }();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
}

// Runs one message whose every request must succeed.
void Send(std::string_view message) {
  std::string answer = server::wsRequest(message);
  if (answer == "{}" || answer.find("_FAIL\"") != std::string::npos) {
    Die("set-up request failed: " + answer);
  }
}

// Writes a file dated long ago, so that an edit of its copy counts as newer.
void WriteOldFile(const std::string& path, const std::string& content) {
  testing::WriteFile(path, content);
  struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) Die("utimensat " + path);
}

// What the inputs find in the store: tags, a file with two versions, a picture with its
// thumbnail, an empty file, a link, tag assignments, an exported copy, a pinned object and a
// file waiting in the import folder.
void Populate() {
  constexpr unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
      0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd,
      0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
      0xcf, 0xc0, 0x00, 0x44, 0x0c, 0x10, 0x0a, 0x00, 0x1f, 0xee, 0x03, 0xfd, 0x8b, 0x5f, 0x14,
      0xd4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  app::pathType paths = app::Path.Get();
  WriteOldFile(paths.Import + "/notes.txt", "first notes\n");
  WriteOldFile(paths.Import + "/pic.png",
               std::string(reinterpret_cast<const char*>(kPng), sizeof kPng));
  Send(R"({"transactionNr":1,"requests":[
    {"ressource":"tag","action":"CREATE","payload":{"name":"alpha"}},
    {"ressource":"tag","action":"CREATE","payload":{"name":"beta"}},
    {"ressource":"tag","action":"CREATE","payload":{"name":"gamma"}},
    {"ressource":"object","action":"CREATE","payload":{"method":"import","type":"file","object":{"name":"notes.txt"}}},
    {"ressource":"object","action":"CREATE","payload":{"method":"import","type":"file","object":{"name":"pic.png"}}},
    {"ressource":"object","action":"CREATE","payload":{"method":"new","type":"file","object":{"name":"empty.md"}}},
    {"ressource":"object","action":"CREATE","payload":{"method":"new","type":"url","object":{"url":"https://example.org/"}}},
    {"ressource":"object","action":"UPDATE","payload":{"id":1,"tagIdsAdd":[1,2]}},
    {"ressource":"object","action":"UPDATE","payload":{"id":2,"tagIdsAdd":[2,3]}},
    {"ressource":"object","action":"OPEN","payload":{"Objects":[{"id":1,"name":"notes"}],"openWith":true}},
    {"ressource":"setting","action":"UPDATE","payload":{"name":"objectIdsPinned","value":"2"}}]})");
  // The edited copy becomes version 2 when the object is opened again.
  testing::WriteFile(paths.Export + "/1/notes.txt", "second notes, longer\n");
  Send(R"({"transactionNr":2,"requests":[
    {"ressource":"object","action":"OPEN","payload":{"Objects":[{"id":1,"name":"notes"}],"openWith":true}}]})");
  WriteOldFile(paths.Import + "/later.txt", "imported by a request\n");
}

FuzzStore* store = nullptr;

}  // namespace
}  // namespace vandrel::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace vandrel;
  fuzz::PrepareProcess();
  update::service_url = fuzz::RefusingAddress();
  update::timeout_ms = 1000;
  static fuzz::FuzzStore store;
  fuzz::Populate();
  store.Snapshot();
  fuzz::store = &store;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vandrel;
  fuzz::store->Restore();
  std::string answer =
      server::wsRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  // The browser parses every answer.
  if (!util::ParseJson(answer)) fuzz::Die("answer is not JSON: " + answer);
  // A store switch starts a watcher, as a load does; an unload stops it again.
  server::fsWatcher.stop();
  return 0;
}
