/*
 * Checks the log through what it writes: captured standard output, files in a temporary directory
 * and the number left in exitChan. Thresholds, the open file and the queue are global to the
 * process, so the LogTest fixture restores them around each test. Most tests log inside Capture
 * and compare the text afterwards.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/testing.h"
#include "util/quit_queue.h"

namespace vandrel::util {
namespace {

using testing::ReadFileOrEmpty;
using testing::TempDir;
using testing::WriteFile;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogThresholds(DefaultLogLevels()); }
  // Closing comes before the thresholds are reset, and taking from exitChan empties the queue, so
  // a fatal entry in one test cannot show up as a pending request in the next.
  void TearDown() override {
    LogFileClose();
    SetLogThresholds(DefaultLogLevels());
    exitChan.TryTake();
  }
  // Log writes straight to the descriptor, so the capture must redirect that and not just a
  // stream. Captures cannot be nested.
  static std::string Capture(const std::function<void()>& fn) {
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(LogTest, ThresholdsFilterByContextAndNeverDropFatal) {
  auto levels = DefaultLogLevels();
  levels["import"] = 3;
  // Threshold 0 silences d-error below, yet d-fatal still appears. The context "unnamed" has no
  // entry and behaves the same way as threshold 0.
  levels["database"] = 0;
  SetLogThresholds(levels);
  // A fatal error hands the log to the desktop opener; keep it from running here.
  std::string path = getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  std::string out = Capture([] {
    LogInfo("import", "i-info");
    LogWarning("import", "i-warn");
    LogInfo("application", "a-info");
    LogWarning("application", "a-warn");
    LogError("application", "a-error");
    LogError("database", "d-error");
    LogError("unnamed", "u-error");
    LogFatalError("database", "d-fatal");
  });
  // Restored before the checks, so a failing expectation cannot leave the changed PATH behind.
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(out,
            "INFO import: i-info\n"
            "WARNING import: i-warn\n"
            "ERROR application: a-error\n"
            "FATAL ERROR database: d-fatal\n");
  EXPECT_EQ(exitChan.TryTake(), 15);
}

TEST_F(LogTest, AppendsTheErrorText) {
  std::string out = Capture([] {
    LogError("application", "could not", Error("disk full"));
    // With an empty message the error text follows the colon directly, without the ", " separator.
    LogError("application", "", Error("bare"));
  });
  EXPECT_EQ(out, "ERROR application: could not, disk full\nERROR application: bare\n");
}

TEST_F(LogTest, FileRecordsCarryLocalDateAndTime) {
  TempDir dir;
  ASSERT_OK(LogFileOpen(dir.Sub("application.log")));
  Capture([] { LogError("webServer", "starting on port 8080"); });
  LogFileClose();
  Capture([] { LogError("webServer", "after close"); });
  std::string content = ReadFileOrEmpty(dir.Sub("application.log"));
  // regex_match must cover the whole content, so this also proves that the entry logged after the
  // close did not reach the file.
  EXPECT_TRUE(std::regex_match(
      content,
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR webServer: starting on port 8080\n)")))
      << content;
  // A second close only warns.
  SetLogThresholds({{"application", 2}});
  EXPECT_EQ(Capture([] { LogFileClose(); }), "WARNING application: log file already closed\n");
}

TEST_F(LogTest, RotatesOnlyAboveTenMebibytes) {
  TempDir dir;
  std::string path = dir.Sub("application.log");
  // Exactly at the limit the file stays; one byte more, below, moves it to ".1".
  WriteFile(path, std::string(10485760, 'x'));
  ASSERT_OK(LogFileOpen(path));
  LogFileClose();
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));

  WriteFile(path, std::string(10485761, 'y'));
  WriteFile(path + ".1", "old generation");
  ASSERT_OK(LogFileOpen(path));
  Capture([] { LogError("application", "fresh"); });
  LogFileClose();
  // The exact size shows that the earlier ".1" was replaced, not appended to.
  EXPECT_EQ(std::filesystem::file_size(path + ".1"), 10485761u);
  EXPECT_NE(ReadFileOrEmpty(path).find("ERROR application: fresh\n"), std::string::npos);
  // The new file holds just the one entry: a 20-character stamp plus 25 characters of text, 45 in
  // all.
  EXPECT_LT(std::filesystem::file_size(path), 100u);
}

TEST_F(LogTest, ConcurrentRecordsNeverInterleave) {
  TempDir dir;
  ASSERT_OK(LogFileOpen(dir.Sub("application.log")));
  std::string long_msg(3000, 'm');
  Capture([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) LogError("application", long_msg);
      });
    }
    for (auto& t : threads) t.join();
  });
  LogFileClose();
  std::istringstream in(ReadFileOrEmpty(dir.Sub("application.log")));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // Skips the 20-character date and time. Any mixing of two entries would break this comparison
    // or the count of 4 * 200 = 800 lines.
    ASSERT_EQ(line.substr(20), "ERROR application: " + long_msg);
  }
  EXPECT_EQ(lines, 800);
}

TEST_F(LogTest, QuitQueueHoldsOneRequestAndNeverBlocks) {
  EXPECT_TRUE(exitChan.Post(15));
  EXPECT_FALSE(exitChan.Post(2));  // merged into the pending request
  // Returns at once because a request is pending, and takes it, so the timed wait below finds
  // nothing.
  EXPECT_EQ(exitChan.Wait(), 15);
  EXPECT_EQ(exitChan.WaitFor(std::chrono::milliseconds(1)), std::nullopt);
}

}  // namespace
}  // namespace vandrel::util
