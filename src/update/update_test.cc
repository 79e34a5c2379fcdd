/*
 * Runs the update check's request handler against a small HTTP server on the loopback interface
 * and compares the JSON it returns. The server works on a thread of its own, keeping the last
 * request and a count, while the test sets its reply under a mutex. The address, the time-out and
 * the kept version are globals that outlive a test, so the fixture sets them anew before each one.
 */
#include "update/update.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/config.h"
#include "app/database.h"
#include "testing/testing.h"
#include "update/internal.h"
#include "util/log.h"

namespace vandrel::update {
namespace {

// A local HTTP server that answers every request with one body, or not at all.
class FakeService {
 public:
  FakeService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port was left at 0 for bind, so the system picked a free one, and getsockname has just
    // reported which.
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket already listens and the members declared after thread_, such
    // as mu_ and requests_, are constructed.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Shutting the listening socket down wakes a blocked accept() on Linux with an error; Serve()
    // then returns and the join can finish.
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void Answer(std::string status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
    body_ = std::move(body);
  }
  int requests() const { return requests_; }
  std::string last_request() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // The blank line ends the request's header, and a GET has no body to read after it.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // Counted and recorded before the reply is written, so a test that has its answer also sees
      // the request behind it.
      ++requests_;
      std::string status, body;
      {
        // Held only while copying, so Answer() does not have to wait while a client is being kept
        // without a reply.
        std::lock_guard lock(mu_);
        last_ = req;
        status = status_;
        body = body_;
      }
      if (!status.empty()) {
        std::string out = "HTTP/1.1 " + status +
                          "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
        (void)!::write(c, out.data(), out.size());
      } else {
        // No answer: wait until the client gives up and closes its end.
        while (::read(c, buf, sizeof buf) > 0) {
        }
      }
      ::close(c);
    }
  }
  int fd_;
  int port_;
  std::thread thread_;
  std::mutex mu_;
  std::string status_ = "200 OK", body_, last_;
  std::atomic<int> requests_{0};
};

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestStore(dir_);
    db_.emplace(*app::DbInit());
    service_url = service_.url();
    timeout_ms = 300;
    ForgetReleaseVersion();
  }
  // The answer's payload, or "failed".
  std::string Check() {
    auto answer = JsonRetrieve(*db_, "{}");
    return answer ? *answer : "failed";
  }
  testing::TempDir dir_;
  std::optional<util::Db> db_;
  FakeService service_;
};

TEST_F(UpdateTest, ComparesTheReleaseWithOurVersionAndKeepsIt) {
  // The same version as app::AppVersion, as the query string checked below shows, hence nothing is
  // available.
  service_.Answer("200 OK", R"({"version":"1.4.0.0"})");
  EXPECT_EQ(Check(), R"({"available":false})");
  EXPECT_NE(service_.last_request().find("GET /?target=version&versionold=1.4.0.0 HTTP/1.1"),
            std::string::npos);
  EXPECT_NE(service_.last_request().find("User-Agent: vandrel-application"), std::string::npos);
  // Were the service asked again, this version would turn the answer to true.
  service_.Answer("200 OK", R"({"version":"9.9.9.9"})");
  EXPECT_EQ(Check(), R"({"available":false})");  // kept: not asked again
  EXPECT_EQ(service_.requests(), 1);

  ForgetReleaseVersion();
  service_.Answer("404 Not Found", R"({"version":"1.3.0.0"})");  // the status is not examined
  EXPECT_EQ(Check(), R"({"available":true})");
}

TEST_F(UpdateTest, FailuresAndEmptyAnswersAreNotKept) {
  // Without a version field the decoded version stays empty. That differs from ours, so the answer
  // is true, but an empty string also stands for nothing kept, so the next check asks again.
  service_.Answer("200 OK", R"({"other":1})");
  EXPECT_EQ(Check(), R"({"available":true})");
  EXPECT_EQ(Check(), R"({"available":true})");
  EXPECT_EQ(service_.requests(), 2);  // an empty version is asked for again

  // The check fails because the body is not JSON, not because of the 500.
  service_.Answer("500 Internal Server Error", "<html>error page</html>");
  EXPECT_EQ(Check(), "failed");
  service_.Answer("", "");  // no answer within the time-out
  EXPECT_EQ(Check(), "failed");
  // Shows that neither failure left anything behind that would block a later good answer.
  service_.Answer("200 OK", R"({"version":"1.4.0.0"})");
  EXPECT_EQ(Check(), R"({"available":false})");
}

TEST_F(UpdateTest, WithoutAnAddressNothingNewerIsKnownAndNothingIsAsked) {
  // Undoes the address from SetUp. The server still offers another version, so a request sent by
  // mistake would show in both the answer and the count.
  service_url = "";
  service_.Answer("200 OK", R"({"version":"9.9.9.9"})");
  auto levels = util::DefaultLogLevels();
  // Set for every context, because the line looked for below has to appear in the captured output.
  for (auto& [context, level] : levels) level = 3;
  util::SetLogThresholds(levels);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Check(), R"({"available":false})");
  std::string out = ::testing::internal::GetCapturedStdout();
  // Thresholds are shared by the whole process, so the defaults return before the checks.
  util::SetLogThresholds(util::DefaultLogLevels());
  EXPECT_EQ(service_.requests(), 0);
  // Finding this line proves that the log was captured, without which the missing alarms below
  // would mean nothing.
  EXPECT_NE(out.find("finished 'UPDATE RETREVE'"), std::string::npos) << out;
  for (const char* alarm : {"ERROR", "WARNING"}) {
    EXPECT_EQ(out.find(alarm), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vandrel::update
