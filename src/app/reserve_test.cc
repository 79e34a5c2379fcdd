/*
 * Checks how MakeRoom reacts to a request's outcome: when it runs the request again, what becomes
 * of the reserve file and what is logged. No disk is really filled; the requests return kFull
 * themselves, while the reserve and the write-ahead log are real files in a temporary store.
 */
#include "app/reserve.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "app/database.h"
#include "testing/testing.h"
#include "util/log.h"

namespace vandrel::app {
namespace {

constexpr uint64_t kBytes = 256 << 10;

class MakeRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestStore(dir_);
    util::SetLogThresholds({{"application", 3}, {"database", 3}});
  }
  void TearDown() override {
    // The active reserve is process-wide, and the test without a reserve relies on none being left
    // loaded.
    ReserveUnload();
    util::SetLogThresholds(util::DefaultLogLevels());
  }
  uint64_t Held() {
    std::error_code ec;
    auto size = std::filesystem::file_size(dir_.Sub(kReserveName), ec);
    // A missing file counts as 0 bytes held.
    return ec ? 0 : size;
  }
  uint64_t WalSize() { return std::filesystem::file_size(dir_.Sub("store.db-wal")); }
  testing::TempDir dir_;
};

// Each attempt of the request writes a row, then ends as told by the next of `attempts`: kNone
// succeeds, any other code fails with it.
struct Case {
  const char* name;
  std::vector<util::Error::Code> attempts;  // kNone: success
  size_t runs;
  bool succeeds;
  uint64_t held_after;
  bool warned, made_again;
};

TEST_F(MakeRoomTest, AFailureForLackOfRoomGivesBackTheReserveAndRunsOnceMore) {
  const Case cases[] = {
      {"full, then room",
       {util::Error::Code::kFull, util::Error::Code::kNone},
       2,
       true,
       kBytes,
       true,
       true},
      {"full twice",
       {util::Error::Code::kFull, util::Error::Code::kFull},
       2,
       false,
       0,
       true,
       false},
      {"another failure", {util::Error::Code::kBusy}, 1, false, kBytes, false, false},
      {"room enough", {util::Error::Code::kNone}, 1, true, kBytes, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded anew for each case, since "full twice" ends with the reserve given away. This happens
    // before the capture starts, so the message about the reserve being whole cannot count as
    // made_again.
    ReserveLoad(dir_.path(), ReserveOptions{.bytes = kBytes});
    ASSERT_EQ(Held(), kBytes);
    util::Db db = *DbInit();
    size_t runs = 0;
    ::testing::internal::CaptureStdout();
    HandlerResult done = MakeRoom(db, [&]() -> HandlerResult {
      // No transaction surrounds the insert, so a failed attempt's row stays; numbering the names
      // (t0, then t1) keeps the second attempt clear of the UNIQUE constraint.
      EXPECT_OK(db.Exec("INSERT INTO tag (name) VALUES (?)", "t" + std::to_string(runs)));
      // A run beyond the listed attempts makes at() throw.
      util::Error::Code code = c.attempts.at(runs++);
      if (code == util::Error::Code::kNone) return std::string("{}");
      return util::Error("it failed", code);
    });
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(done.has_value(), c.succeeds);
    // After "full twice" this is 0, because MakeRoom returns a failed second run before it refills
    // the reserve.
    EXPECT_EQ(Held(), c.held_after);
    EXPECT_EQ(log.find("are given back to make room") != std::string::npos, c.warned) << log;
    EXPECT_EQ(log.find("for making room") != std::string::npos, c.made_again) << log;
    // The log's room went back to the disk with the reserve's.
    if (c.made_again) {
      EXPECT_EQ(WalSize(), 0u);
    }
    // Frees the name t0 for the next case.
    ASSERT_OK(db.Exec("DELETE FROM tag"));
  }
}

TEST_F(MakeRoomTest, WithoutAReserveTheRequestRunsOnce) {
  util::Db db = *DbInit();
  size_t runs = 0;
  HandlerResult done = MakeRoom(db, [&]() -> HandlerResult {
    ++runs;
    return util::Error("database or disk is full", util::Error::Code::kFull);
  });
  EXPECT_FALSE(done.has_value());
  EXPECT_EQ(runs, 1u);
}

}  // namespace
}  // namespace vandrel::app
