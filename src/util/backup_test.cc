#include "util/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/testing.h"
#include "util/database.h"
#include "util/files.h"

namespace vandrel::util {
namespace {

namespace fs = std::filesystem;

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseTestStore(dir_); }
  int64_t MTime(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
  }
  void SetMTime(const std::string& path, int64_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  int64_t Tags(const std::string& path) {
    Db db(path, ForeignKeys::kOn);
    return db.QueryRow("SELECT COUNT(*) FROM tag")->Int64(0);
  }
  testing::TempDir dir_;
};

TEST_F(BackupTest, RenewedAtOnePeriodAndKeptBefore) {
  std::string weekly = dir_.Sub("store.db.weekly"), monthly = dir_.Sub("store.db.monthly");
  ASSERT_OK(DbBackup(dir_.Sub("store.db")));
  EXPECT_TRUE(fs::exists(weekly));
  EXPECT_TRUE(fs::exists(monthly));

  struct Case {
    int64_t weekly_age, monthly_age;
    bool weekly_renewed, monthly_renewed;
  } cases[] = {
      // A few seconds off each bound: the clock may tick between now and the backup.
      {604800 - 5, 2678400 - 5, false, false},
      {604800 + 5, 2678400 - 5, true, false},
      {100, 2678400 + 5, false, true},
      {-86400, -86400, false, false},  // a time in the future stays
  };
  for (const auto& c : cases) {
    // Each case from its own clock: a busy machine may take seconds over the earlier ones.
    int64_t now = GetTimeUnix();
    SetMTime(weekly, now - c.weekly_age);
    SetMTime(monthly, now - c.monthly_age);
    ASSERT_OK(DbBackup(dir_.Sub("store.db")));
    EXPECT_EQ(MTime(weekly) != now - c.weekly_age, c.weekly_renewed) << c.weekly_age;
    EXPECT_EQ(MTime(monthly) != now - c.monthly_age, c.monthly_renewed) << c.monthly_age;
  }
}

TEST_F(BackupTest, HoldsCommittedRowsStillInTheWriteAheadLog) {
  Db writer = *DbOpen(dir_.Sub("store.db"));
  // Keep the log from being folded back into the database file.
  ASSERT_OK(writer.Exec("PRAGMA wal_autocheckpoint = 0"));
  ASSERT_OK(writer.Exec("INSERT INTO tag (name) VALUES ('only in the log')"));
  ASSERT_TRUE(fs::exists(dir_.Sub("store.db-wal")));
  ASSERT_GT(fs::file_size(dir_.Sub("store.db-wal")), 0u);
  ASSERT_OK(BackupDatabase(dir_.Sub("store.db"), dir_.Sub("copy.db")));
  EXPECT_EQ(Tags(dir_.Sub("copy.db")), 1);
  EXPECT_FALSE(fs::exists(dir_.Sub("copy.db.tmp")));
}

TEST_F(BackupTest, AFailedWeeklyCopyStopsTheMonthly) {
  fs::create_directories(dir_.Sub("store.db.weekly/blocked"));  // a folder cannot be replaced
  SetMTime(dir_.Sub("store.db.weekly"), GetTimeUnix() - 700000);
  EXPECT_FALSE(DbBackup(dir_.Sub("store.db")).has_value());
  EXPECT_FALSE(fs::exists(dir_.Sub("store.db.monthly")));
}

}  // namespace
}  // namespace vandrel::util
