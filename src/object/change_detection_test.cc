/*
 * Runs the change check against a temporary store with one exported object, giving the copy chosen
 * contents and modification times. Skips are recognised by their log lines, stored versions by the
 * event rows and the files in the store. Most tests go through Check, which wraps
 * ApplyIfChanged_tx in a committed transaction; the last one calls ApplyIfChanged_db, which
 * manages its own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/config.h"
#include "app/database.h"
#include "app/records.h"
#include "object/object.h"
#include "testing/testing.h"
#include "util/files.h"
#include "util/log.h"

namespace vandrel::object {
namespace {

namespace fs = std::filesystem;

// Sets access and modification time alike. The nanoseconds matter because a copy with a fraction
// of a second is never taken as unchanged by its metadata.
void SetTime(const std::string& path, int64_t sec, long nsec = 0) {
  struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// Object 5: version 2 with content "stored" changed at 1,000,000; exported as 5/doc.txt.
class ChangeDetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestStore(dir_);
    // Lets the check's informational lines through to stdout, where Check captures them.
    util::SetLogThresholds({{"versioning", 3}});
    app::Stg.Update([](app::StgType& s) {
      s.versions = 5;
      s.versionWait = 10;
    });
    testing::WriteFile(dir_.Sub("files/5_2"), "stored");
    SetTime(dir_.Sub("files/5_2"), kChanged);
    db_.emplace(*app::DbInit());
    // The size is 0 because the 6 bytes of "stored" are less than one KiB. The hash is taken from
    // the stored file, so a copy with the same content compares equal.
    ASSERT_OK(db_->ExecScript(
        "INSERT INTO object (id,type,name,extension,size,hash,url,creationDate,changeDate,created,"
        "trashed) VALUES (5,'file','doc','txt',0,'" +
        *util::GetFileHash(dir_.Sub("files/5_2")) +
        "','',1,1000000,1,0);"
        "INSERT INTO objectEvent VALUES (5,1,'CREATED',1),(5,2,'UPDATED',1000000);"
        "INSERT INTO objectExport VALUES (5,'5','doc.txt');"));
    copy_ = dir_.Sub("export/5/doc.txt");
  }
  void TearDown() override { util::SetLogThresholds(util::DefaultLogLevels()); }
  // Runs the check in a transaction of its own; returns the log lines it wrote.
  std::string Check(const ChangeCheck& check) {
    util::Tx tx = *util::Tx::Begin(*db_);
    ::testing::internal::CaptureStdout();
    auto st = ApplyIfChanged_tx(tx, copy_, check);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(st.has_value()) << st.error().message;
    EXPECT_OK(tx.Commit());
    return out;
  }
  // The highest version among the object's events; the fixture starts it at 2.
  int64_t Versions() {
    return db_->QueryRow("SELECT MAX(version) FROM objectEvent WHERE objectId = 5")->Int64(0);
  }
  static constexpr int64_t kChanged = 1000000;
  testing::TempDir dir_;
  std::optional<util::Db> db_;
  std::string copy_;
};

TEST_F(ChangeDetectionTest, SkipsWithoutARealChange) {
  testing::WriteFile(dir_.Sub("export/5/other.txt"), "x");
  util::Tx tx = *util::Tx::Begin(*db_);
  ::testing::internal::CaptureStdout();
  // The file exists but has no objectExport row, which is a skip and not an error. The missing
  // file below fails already at stat.
  EXPECT_OK(ApplyIfChanged_tx(tx, dir_.Sub("export/5/other.txt"), {}));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("no export record available, skip"),
            std::string::npos);
  EXPECT_FALSE(ApplyIfChanged_tx(tx, dir_.Sub("export/5/missing.txt"), {}).has_value());
  (void)tx.Rollback();

  // Each case is stopped by a different condition or time difference. With a wait of 10 minutes,
  // 180 seconds give 3.0 and are too early; 7200 seconds give 120 and reach the hash comparison.
  // The copy 60 seconds older gets as far as the superseded test only because it ignores the wait.
  struct Case {
    const char* content;
    int64_t sec;
    long nsec;
    bool ignore_wait;
    const char* line;
  } cases[] = {
      {"stored", kChanged, 0, false,
       "file size and file change time are equal to last record, skip"},
      {"edited", kChanged + 180, 0, false,
       "version wait time (10 minutes) not reached - difference to last saved version: 3.000000 "
       "minutes, skip"},
      {"edited", kChanged + 150, 0, false, "difference to last saved version: 2.500000 minutes"},
      {"edited", kChanged - 60, 0, false, "difference to last saved version: -1.000000 minutes"},
      {"stored", kChanged + 7200, 5, false, "file hash identical to last record, skip"},
      {"older!", kChanged - 60, 0, true, "change has been superseded, skip"},
  };
  for (const auto& c : cases) {
    testing::WriteFile(copy_, c.content);
    SetTime(copy_, c.sec, c.nsec);
    EXPECT_NE(Check({.ignoreVersionWait = c.ignore_wait}).find(c.line), std::string::npos)
        << c.line;
    EXPECT_EQ(Versions(), 2) << c.line;
  }
  EXPECT_EQ(testing::ReadFileOrEmpty(copy_), "older!");  // without overwriteNewer it stays
}

TEST_F(ChangeDetectionTest, OlderCopyIsOverwrittenWhenAsked) {
  testing::WriteFile(copy_, "older!");
  SetTime(copy_, kChanged - 60);
  EXPECT_NE(Check({.ignoreVersionWait = true, .overwriteNewer = true})
                .find("change has been superseded, overwrite with newer version"),
            std::string::npos);
  EXPECT_EQ(testing::ReadFileOrEmpty(copy_), "stored");
  struct stat st {};
  ::stat(copy_.c_str(), &st);
  // The copy takes over the stored file's time as well as its content, and no version is added.
  EXPECT_EQ(st.st_mtim.tv_sec, kChanged);
  EXPECT_EQ(Versions(), 2);
}

TEST_F(ChangeDetectionTest, ARealChangeBecomesTheNextVersion) {
  app::Stg.Update([](app::StgType& s) { s.versionWait = 0; });
  testing::WriteFile(copy_, std::string(3000, 'e'));
  SetTime(copy_, kChanged);  // a difference of exactly 0 minutes is no wait
  Check({});
  EXPECT_EQ(Versions(), 3);
  auto row = db_->QueryRow("SELECT size, hash, changeDate FROM object WHERE id = 5");
  // 3000 bytes are 2 whole KiB.
  EXPECT_EQ(row->Int64(0), 2);
  EXPECT_EQ(row->Text(1), *util::GetFileHash(copy_));
  EXPECT_EQ(row->Int64(2), kChanged);
  EXPECT_EQ(
      db_->QueryRow("SELECT date FROM objectEvent WHERE objectId = 5 AND version = 3")->Int64(0),
      kChanged);
  EXPECT_EQ(testing::ReadFileOrEmpty(dir_.Sub("files/5_3")), std::string(3000, 'e'));

  // A later edit outside the wait becomes version 4, dated at its modification time.
  app::Stg.Update([](app::StgType& s) { s.versionWait = 1; });
  testing::WriteFile(copy_, "again");
  // 61 seconds are about 1.02 minutes, just past the wait of 1.
  SetTime(copy_, kChanged + 61, 500);
  Check({});
  EXPECT_EQ(Versions(), 4);
  struct stat st {};
  ::stat(dir_.Sub("files/5_4").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, kChanged + 61);
  // The version's file keeps the nanoseconds, although changeDate in the row holds only whole
  // seconds.
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
}

// A new version whose preview fails is stored all the same, the failure recorded; a record that
// cannot be written fails the check.
TEST_F(ChangeDetectionTest, AFailedPreviewIsRecordedOrItsRecordFailsTheNewVersion) {
  app::Stg.Update([](app::StgType& s) { s.versionWait = 0; });
  // The extension makes the new version's thumbnail go through the video decoder, which fails on
  // the content written below.
  ASSERT_OK(db_->Exec("UPDATE object SET extension = 'mp4' WHERE id = 5"));
  int64_t changed = kChanged;
  // The round with the written record comes first and commits version 3; the refused round then
  // starts from that row. Its content has to differ, or the equal hash would end the check before
  // any preview. The string literal is split after \x18 because the "f" that follows would
  // otherwise be read as another hex digit, and the length 12 is given because the bytes include
  // zeros.
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "record refused" : "record written");
    // The trigger makes SQLite refuse the insert with this message, which has to come back
    // unchanged as the check's error.
    if (refused) {
      ASSERT_OK(
          db_->Exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON previewFailed BEGIN "
                    "SELECT RAISE(ABORT, 'no room for the record'); END"));
    }
    // A damaged video, different each time.
    testing::WriteFile(copy_, std::string("\0\0\0\x18"
                                          "ftypisom",
                                          12) +
                                  (refused ? "junk" : "other junk"));
    // One second later each round, 1000001 and then 1000002, so the copy is newer than the
    // changeDate the first round stored.
    SetTime(copy_, ++changed);
    util::Tx tx = *util::Tx::Begin(*db_);
    ::testing::internal::CaptureStdout();  // the decoder's error
    auto st = ApplyIfChanged_tx(tx, copy_, {});
    ::testing::internal::GetCapturedStdout();
    if (refused) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message, "no room for the record");
    } else {
      ASSERT_OK(st);
      ASSERT_OK(tx.Commit());
      EXPECT_EQ(Versions(), 3);
      EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM previewFailed WHERE hash = ?",
                              *util::GetFileHash(copy_))
                    ->Int64(0),
                1);
    }
  }
}

TEST_F(ChangeDetectionTest, ACopyIsHashedWithoutHoldingUpWriters) {
  app::Stg.Update([](app::StgType& s) { s.versionWait = 0; });
  // A copy whose content arrives only when the test writes it: the check is hashing while the
  // test's writer is at work.
  std::filesystem::create_directories(dir_.Sub("export/5"));
  // Opening a FIFO to read blocks until a writer opens it, and reading it lasts until the writer
  // closes. That holds the check inside its hashing for as long as the test needs.
  ASSERT_EQ(::mkfifo(copy_.c_str(), 0600), 0);
  SetTime(copy_, kChanged + 60, 5);
  util::Status checked;
  std::thread check([&] {
    // The check gets a connection of its own, since the test writes through db_ at the same time.
    util::Db db = *app::DbInit();
    checked = ApplyIfChanged_db(db, copy_, {});
  });
  int fd = ::open(copy_.c_str(), O_WRONLY | O_CLOEXEC);  // returns once the check reads
  ASSERT_GE(fd, 0);
  // Succeeds only if the check holds no write lock while it hashes. Were the lock held, the two
  // would wait on each other, because the content is written only after this insert.
  EXPECT_OK(db_->Exec("INSERT INTO tag (name) VALUES ('written meanwhile')"));
  // Writing also moves the FIFO's modification time, so the second stat differs from the first and
  // the check skips. Closing the descriptor ends the content and lets the hash finish.
  ASSERT_EQ(::write(fd, "edited", 6), 6);
  ::close(fd);
  // `checked` is written by the thread and may be read only after the join.
  check.join();
  EXPECT_OK(checked);
  EXPECT_EQ(Versions(), 2);  // the copy changed while it was read: its next event checks it

  // A regular file takes the FIFO's place, so the next check can read it without a writer at the
  // other end.
  fs::remove(copy_);
  testing::WriteFile(copy_, "edited");
  SetTime(copy_, kChanged + 60);
  // No transaction is opened here: ApplyIfChanged_db begins and commits its own. The file now
  // stays the same throughout the check, so version 3 is stored.
  EXPECT_OK(ApplyIfChanged_db(*db_, copy_, {}));
  EXPECT_EQ(Versions(), 3);
  EXPECT_EQ(testing::ReadFileOrEmpty(dir_.Sub("files/5_3")), "edited");
}

}  // namespace
}  // namespace vandrel::object
