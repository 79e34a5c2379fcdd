// The WebSocket hub and its clients (internal to the server package).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

struct mg_connection;

namespace vandrel::server {

// A client's queue of messages to send. Answers wait for room; broadcasts never wait.
class SendQueue {
 public:
  explicit SendQueue(size_t capacity) : capacity_(capacity) {}
  // Waits for room; false when the queue is closed (the message is dropped).
  bool Push(std::string msg);
  // Takes the message only if there is room right now.
  bool TryPush(std::string msg);
  // Waits for the next message; nothing once the queue is closed.
  std::optional<std::string> Pop();
  void Close();
  bool closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  size_t capacity_;
  bool closed_ = false;
};

// One WebSocket connection: the reader is the server's thread for the connection, the writer
// a thread of its own that alone writes frames.
class wsClientType {
 public:
  explicit wsClientType(mg_connection* conn);
  ~wsClientType();
  wsClientType(const wsClientType&) = delete;
  wsClientType& operator=(const wsClientType&) = delete;

  // Routes a message and queues the answer; false when the connection is to end.
  bool Read(int flags, const char* data, size_t len);
  // Closes the queue and waits for the writer, which then never touches the connection again.
  // Called once, by the connection's own thread as it ends.
  void Shutdown();
  const std::shared_ptr<SendQueue>& send() const { return send_; }

 private:
  void Write();

  mg_connection* conn_;
  std::shared_ptr<SendQueue> send_;
  std::string fragments_;  // a message that arrives in several frames
  bool in_fragments_ = false;
  std::thread writer_;
};

struct HubOptions {
  // Notices that come within this time of the first are sent as one.
  std::chrono::milliseconds notice_gap{200};
};

// Owns the set of connected clients, known by their send queues, on a thread of its own.
class wsHubType {
 public:
  void Start(HubOptions options = {});
  // Drops every client and ends the hub's thread.
  void Stop();
  // Each waits until the hub has taken the event.
  void Add(std::shared_ptr<SendQueue> client);
  void Remove(std::shared_ptr<SendQueue> client);
  void Broadcast(std::string msg);
  // A broadcast that tells of what `from` did: sent once for all that come within the notice
  // gap, to every client but `from` when all came from it. A burst of changes thus costs each
  // page one message, and never drops a page that reads slowly.
  void Notify(std::string msg, std::shared_ptr<SendQueue> from);
  // Drops every client: their connections close.
  void DropAll();
  // The number of registered clients, as the hub last saw it.
  size_t size();

 private:
  enum class Kind { kAdd, kRemove, kBroadcast, kNotice, kDropAll, kStop };
  struct Event {
    Kind kind;
    std::shared_ptr<SendQueue> client;
    std::string msg;
  };
  struct Notice {
    std::chrono::steady_clock::time_point due;
    std::shared_ptr<SendQueue> from;  // none when several clients gave cause
  };
  void Post(Event ev);
  void Run();
  // Sends msg to every client but `except`; a client that cannot take it at once is dropped.
  void SendToAll(const std::string& msg, const std::shared_ptr<SendQueue>& except);
  // Sends the notices that are due; the time the next one is, if any.
  std::optional<std::chrono::steady_clock::time_point> SendDueNotices();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  uint64_t posted_ = 0;
  uint64_t taken_ = 0;
  bool running_ = false;
  size_t size_ = 0;
  std::thread thread_;
  HubOptions options_;
  // Touched by the hub's thread only.
  std::set<std::shared_ptr<SendQueue>> clients_;
  std::map<std::string, Notice> notices_;
};

extern wsHubType wsHub;

// The callbacks of the "/ws" endpoint.
int WsConnect(const mg_connection* conn, void* cbdata);
void WsReady(mg_connection* conn, void* cbdata);
int WsData(mg_connection* conn, int flags, char* data, size_t len, void* cbdata);
void WsClose(const mg_connection* conn, void* cbdata);

}  // namespace vandrel::server
