/*
 * Passes messages from any thread to the connected WebSocket clients through one bounded queue per
 * client. A single hub thread owns the set of clients and the pending notices; other threads
 * change them by posting an event and waiting until it has been handled. The hub never waits for a
 * slow client: one whose queue is full is closed and forgotten. Events posted while the hub is not
 * running have no effect, except that a client being added is closed.
 */
#include "server/hub.h"

namespace vandrel::server {

wsHubType wsHub;

// --- SendQueue ---

bool SendQueue::Push(std::string msg) {
  std::unique_lock lock(mu_);
  // Closing also ends this wait, and it empties the queue, so closed_ must be tested before the
  // new room is used.
  cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  items_.push_back(std::move(msg));
  // Senders waiting for room and the reader waiting for a message share cv_; waking just one could
  // pick the wrong side.
  cv_.notify_all();
  return true;
}

bool SendQueue::TryPush(std::string msg) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(msg));
  cv_.notify_all();
  return true;
}

std::optional<std::string> SendQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (closed_) return std::nullopt;
  std::string msg = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return msg;
}

void SendQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  items_.clear();
  cv_.notify_all();
}

bool SendQueue::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

// --- wsHubType ---

void wsHubType::Start(HubOptions options) {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  options_ = options;
  thread_ = std::thread([this] { Run(); });
}

void wsHubType::Stop() {
  {
    // The lock ends with this block because Post takes mu_ itself.
    std::lock_guard lock(mu_);
    if (!running_) return;
  }
  Post({Kind::kStop, nullptr, {}});
  thread_.join();
}

void wsHubType::Add(std::shared_ptr<SendQueue> client) {
  Post({Kind::kAdd, std::move(client), {}});
}

void wsHubType::Remove(std::shared_ptr<SendQueue> client) {
  Post({Kind::kRemove, std::move(client), {}});
}

void wsHubType::Broadcast(std::string msg) { Post({Kind::kBroadcast, nullptr, std::move(msg)}); }

void wsHubType::Notify(std::string msg, std::shared_ptr<SendQueue> from) {
  Post({Kind::kNotice, std::move(from), std::move(msg)});
}

void wsHubType::DropAll() { Post({Kind::kDropAll, nullptr, {}}); }

size_t wsHubType::size() {
  std::lock_guard lock(mu_);
  return size_;
}

// Events are handled in order, so a ticket is simply the count of events posted so far: with
// taken_ at 3 and a ticket of 5, the caller waits for two more. The hub's own thread must not call
// this, as it would wait for itself.
void wsHubType::Post(Event ev) {
  std::unique_lock lock(mu_);
  if (!running_) {
    // Without a hub nobody is registered; a client is still told to end.
    if (ev.client && ev.kind == Kind::kAdd) ev.client->Close();
    return;
  }
  events_.push_back(std::move(ev));
  uint64_t ticket = ++posted_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ >= ticket; });
}

void wsHubType::SendToAll(const std::string& msg, const std::shared_ptr<SendQueue>& except) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (*it == except || (*it)->TryPush(msg)) {
      ++it;
    } else {
      (*it)->Close();
      it = clients_.erase(it);
    }
  }
}

// Returns the earliest time still ahead, which Run uses as the limit of its next wait.
std::optional<std::chrono::steady_clock::time_point> wsHubType::SendDueNotices() {
  std::optional<std::chrono::steady_clock::time_point> next;
  const auto now = std::chrono::steady_clock::now();
  for (auto it = notices_.begin(); it != notices_.end();) {
    if (it->second.due <= now) {
      SendToAll(it->first, it->second.from);
      it = notices_.erase(it);
    } else {
      if (!next || it->second.due < *next) next = it->second.due;
      ++it;
    }
  }
  return next;
}

void wsHubType::Run() {
  for (;;) {
    // Done before each event, so a steady stream of events cannot hold back a due notice.
    auto next_notice = SendDueNotices();
    std::optional<Event> ev;
    {
      std::unique_lock lock(mu_);
      size_ = clients_.size();
      auto ready = [&] { return !events_.empty(); };
      if (next_notice) {
        cv_.wait_until(lock, *next_notice, ready);
      } else {
        cv_.wait(lock, ready);
      }
      if (!events_.empty()) {
        ev = std::move(events_.front());
        events_.pop_front();
      }
    }
    if (!ev) continue;  // a notice is due
    bool stop = false;
    switch (ev->kind) {
      case Kind::kAdd:
        // A set, so adding a client twice still sends it each message once.
        clients_.insert(ev->client);
        break;
      case Kind::kRemove:
        if (clients_.erase(ev->client) > 0) ev->client->Close();
        break;
      case Kind::kBroadcast:
        SendToAll(ev->msg, nullptr);
        break;
      case Kind::kNotice: {
        // The text is the key, and a repeat keeps the first due time: with a gap of 200 ms, the
        // same notice at 0 and 150 ms goes out once, at about 200.
        auto [it, first] = notices_.try_emplace(
            ev->msg, Notice{std::chrono::steady_clock::now() + options_.notice_gap, ev->client});
        // Once cleared, the sender stays cleared: after A, B and A again, both A and B get the
        // notice.
        if (!first && it->second.from != ev->client) it->second.from = nullptr;
        break;
      }
      case Kind::kDropAll:
      case Kind::kStop:
        for (const auto& c : clients_) c->Close();
        clients_.clear();
        notices_.clear();
        stop = ev->kind == Kind::kStop;
        break;
    }
    std::lock_guard lock(mu_);
    // Counted only after the work above, so when Add returns the client is already in the set.
    ++taken_;
    size_ = clients_.size();
    if (stop) {
      // Changed under the same lock that empties events_, so no later Post can queue an event that
      // nobody would take.
      running_ = false;
      // Events posted meanwhile are answered as taken; nobody waits on a stopped hub.
      taken_ = posted_;
      events_.clear();
    }
    cv_.notify_all();
    if (stop) return;
  }
}

}  // namespace vandrel::server
