/*
 * Checks the lock file's life from absent, through held, to left over, with one process playing
 * both holder and observer. The fixture points Path.Work at a temporary folder, from which the
 * code under test derives the lock's path.
 */
#include "app/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "app/config.h"
#include "testing/testing.h"

namespace vandrel::app {
namespace {

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Path.Update([&](pathType& p) { p.Work = dir_.path(); });
  }
  // The held descriptor is a process-wide variable, so a lock left by one test would otherwise
  // reach the next; with none held this does nothing.
  void TearDown() override { LockFileClose(); }
  std::string LockPath() const { return dir_.Sub("application.lock"); }
  testing::TempDir dir_;
};

TEST_F(LockTest, NoFileMeansNobodyServes) { EXPECT_EQ(*LockFileDeleteOrGetPort(), 0); }

TEST_F(LockTest, LeftoverIsDeleted) {
  testing::WriteFile(LockPath(), "8080");
  EXPECT_EQ(*LockFileDeleteOrGetPort(), 0);
  EXPECT_FALSE(std::filesystem::exists(LockPath()));
}

TEST_F(LockTest, HeldLockYieldsThePortAndSurvivesTheCheck) {
  PortUsed = 4711;
  ASSERT_OK(LockFileCreateAndKeepOpen());
  EXPECT_EQ(testing::ReadFileOrEmpty(LockPath()), "4711");
  // flock locks belong to the open file, so a second open sees the lock as another process would.
  EXPECT_EQ(*LockFileDeleteOrGetPort(), 4711);
  EXPECT_TRUE(std::filesystem::exists(LockPath()));
  LockFileClose();
  EXPECT_EQ(testing::ReadFileOrEmpty(LockPath()), "4711");  // closed, not deleted
  // With the lock released, the same call now takes it, deletes the file and reports 0.
  EXPECT_EQ(*LockFileDeleteOrGetPort(), 0);
}

TEST_F(LockTest, HeldLockWithoutANumberFails) {
  testing::WriteFile(LockPath(), "");
  int fd = ::open(LockPath().c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_FALSE(LockFileDeleteOrGetPort().has_value());
  ::close(fd);
}

}  // namespace
}  // namespace vandrel::app
