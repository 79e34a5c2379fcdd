/*
 * Runs real import walks over a temporary store and checks both sides of each one: the rows in the
 * database and the files on disk. A test arranges files below the import folder, sets options_
 * before the walk if it needs to, calls Walk, then reads the result back through Names, Listing
 * and deferred_. Failures are provoked with real obstacles, such as a file in place of a folder or
 * SQL triggers, so the rollback and clean-up paths run as they would in use. The last two tests
 * call the clean-up functions directly instead of walking.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/config.h"
#include "app/database.h"
#include "object/object.h"
#include "testing/testing.h"
#include "util/files.h"
#include "util/fs.h"
#include "util/log.h"

namespace vandrel::object {
namespace {

namespace fs = std::filesystem;

// A 2 × 2 PNG: its import makes a thumbnail.
const std::string kPng(
    "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x02\0\0\0\x02\x08\x02\0\0\0\xfd\xd4\x9a\x73\0\0\0"
    "\x12IDAT\x78\x9c\x63\x60\x67\x60\x00\x22\x06\x76\x46\x10\x02\x00\x00\xf5\x00\x1f\x35\xb5"
    "\xed\xf3\0\0\0\0IEND\xae\x42\x60\x82",
    75);

// The names in a folder, sorted.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // A directory iterator gives entries in no fixed order, so only a sorted list can be compared
  // with an expected one.
  std::sort(names.begin(), names.end());
  return names;
}

// Records what an import tells its observer.
struct Recorder : ImportObserver {
  int64_t found = 0, imported = 0;
  std::vector<std::string> failed;
  // Adds up instead of overwriting, because a walk may report its files in several portions.
  void Found(int64_t files) override { found += files; }
  void Imported(const std::string&) override { ++imported; }
  void Failed(const std::string& relPath, const util::Error&) override {
    failed.push_back(relPath);
  }
};

// GoogleTest builds a new fixture for each test, so a changed options_ or a trigger added to the
// store does not reach the next test.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before DbInit, which takes no path and so depends on the store chosen here.
    testing::UseTestStore(dir_);
    db_.emplace(*app::DbInit());
  }
  // Log thresholds belong to the whole process. Resetting them here also covers a test that
  // changed them and was then left early by a failed ASSERT.
  void TearDown() override { util::SetLogThresholds(util::DefaultLogLevels()); }
  util::Result<int64_t> Walk() {
    // Cleared first so that deferred_ speaks of this walk alone, even when a test walks more than
    // once.
    deferred_ = 0;
    return ImportFromPath_db(*db_, dir_.Sub("import"), false, deferred_, nullptr, options_);
  }
  // Gives one "name.extension:tags" string per object, in id order, such as
  // "photo.jpg:Holiday,Beach". group_concat over no rows is NULL, which would turn the whole
  // string NULL, so IFNULL makes an untagged file end in a bare colon: "notes.txt:".
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    auto rows = db_->Query(
        "SELECT o.name || '.' || o.extension || ':' || IFNULL((SELECT group_concat(t.name) FROM "
        "objectTag ot JOIN tag t ON t.id = ot.tagId WHERE ot.objectId = o.id), '') FROM object o "
        "ORDER BY o.id");
    while (*rows->Next()) names.push_back(rows->Text(0));
    return names;
  }
  testing::TempDir dir_;
  // Empty until SetUp has chosen the store. Declared after dir_, it is destroyed first, so the
  // connection closes before the folder object goes.
  std::optional<util::Db> db_;
  int64_t deferred_ = 0;
  // Files written by the test are imported at once.
  ImportOptions options_{.quiet_seconds = 0};
};

TEST_F(ImportTest, ImportsAtAnyDepthAndRemovesEmptiedFolders) {
  testing::WriteFile(dir_.Sub("import/notes.txt"), "notes");
  testing::WriteFile(dir_.Sub("import/Holiday/Beach/photo.jpg"), "not really a photo");
  fs::create_directories(dir_.Sub("import/Empty"));
  ::symlink("/etc/passwd", dir_.Sub("import/link").c_str());
  ::mkfifo(dir_.Sub("import/fifo").c_str(), 0600);

  auto count = Walk();
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 2);
  std::vector<std::string> names = Names();
  // Ids follow the order in which the walk met the files, which the test does not want to depend
  // on.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt:", "photo.jpg:Holiday,Beach"}));
  // Links and other special entries stay where they are; emptied folders go, the root stays.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.Sub("import")))
    left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fifo", "link"}));
}

TEST_F(ImportTest, RecentFilesWaitForTheNextWalk) {
  // The file is written just before the walk, so its age is far below an hour and it has to be
  // counted as deferred, not as imported or failed.
  options_.quiet_seconds = 3600;
  testing::WriteFile(dir_.Sub("import/busy.txt"), "still being written");
  EXPECT_EQ(*Walk(), 0);
  EXPECT_EQ(deferred_, 1);
  EXPECT_TRUE(fs::exists(dir_.Sub("import/busy.txt")));
}

TEST_F(ImportTest, AFileDatedInTheFutureIsImportedWithItsDate) {
  std::string path = dir_.Sub("import/camera.jpg");
  testing::WriteFile(path, "a camera with a wrong clock");
  // Three days ahead gives the file an age of about -259200 seconds. A plain "younger than
  // quiet_seconds" comparison would call that recent even with a limit of 0 and put the file off
  // on every walk until the date had passed.
  int64_t ahead = util::GetTimeUnix() + 3 * 86400;
  struct timespec times[2] = {{ahead, 0}, {ahead, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(*Walk(), 1);
  EXPECT_EQ(deferred_, 0);
  EXPECT_EQ(db_->QueryRow("SELECT creationDate FROM object")->Int64(0), ahead);
}

TEST_F(ImportTest, FolderNamesThatDifferInCaseAreOneTag) {
  testing::WriteFile(dir_.Sub("import/Über/a.txt"), "a");
  // Two folders of this one path name the same tag, so b.txt must carry it once, not twice. The
  // umlaut matters: SQLite's built-in NOCASE folds ASCII letters only and would keep these
  // spellings apart.
  testing::WriteFile(dir_.Sub("import/über/ÜBER/b.txt"), "b");
  EXPECT_EQ(*Walk(), 2);
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt:Über", "b.txt:Über"}));
}

TEST_F(ImportTest, AFailedImportLeavesTheFileAndItsFolder) {
  testing::WriteFile(dir_.Sub("import/Keep/stays.txt"), "precious");
  // The content folder is a file now: the file cannot be placed in the store.
  fs::remove_all(dir_.Sub("files"));
  testing::WriteFile(dir_.Sub("files"), "");
  ::testing::internal::CaptureStdout();
  // A file that fails does not fail the walk: the result still holds a value, the number stored,
  // which is 0 here.
  EXPECT_EQ(*Walk(), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR import: error importing path '" + dir_.Sub("import/Keep/stays.txt")),
            std::string::npos)
      << out;
  EXPECT_EQ(testing::ReadFileOrEmpty(dir_.Sub("import/Keep/stays.txt")), "precious");
  EXPECT_TRUE(Names().empty());
}

TEST_F(ImportTest, ACommitThatFailsPutsNothingInTheStore) {
  // A deferred reference that every new object breaks makes the commit fail.
  ASSERT_OK(db_->ExecScript(
      "CREATE TABLE guard (objectId INTEGER REFERENCES tag (id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER guard_object AFTER INSERT ON object BEGIN "
      "INSERT INTO guard VALUES (new.id + 1000); END;"));
  // The inserts themselves succeed: object 1 makes the trigger write 1001, a tag that does not
  // exist, and SQLite checks a deferred reference only at the commit. By then contents have been
  // placed in the store, and the picture gives the test a thumbnail as well.
  testing::WriteFile(dir_.Sub("import/Album/photo.png"), kPng);
  testing::WriteFile(dir_.Sub("import/Album/notes.txt"), "notes");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(*Walk(), 0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::ReadFileOrEmpty(dir_.Sub("import/Album/photo.png")), kPng);
  EXPECT_EQ(testing::ReadFileOrEmpty(dir_.Sub("import/Album/notes.txt")), "notes");
  // A rollback undoes rows but not files, so empty folders show that the placed contents and the
  // thumbnail were removed separately.
  EXPECT_TRUE(fs::is_empty(dir_.Sub("files")));
  EXPECT_TRUE(fs::is_empty(dir_.Sub("thumbnails")));
  EXPECT_TRUE(Names().empty());
}

TEST_F(ImportTest, AFileThatFailsInAGroupStaysAndLeavesNothingBehind) {
  // Takes the age limit out of play, so that a slow machine does not split the group by time
  // around the refused file.
  options_.group_time = std::chrono::hours(1);
  // The store refuses one file, a picture: its thumbnail was made before its turn came.
  ASSERT_OK(
      db_->ExecScript("CREATE TRIGGER refuse BEFORE INSERT ON object WHEN new.name = 'bad' BEGIN "
                      "SELECT RAISE(ABORT, 'refused'); END;"));
  std::vector<std::string> good = {"a.txt", "b.png", "d.txt", "e.png", "f.txt"};
  for (const auto& name : good) testing::WriteFile(dir_.Sub("import/Trip/" + name), name);
  // The loop above gave every file its own name as content; the two pictures are overwritten here
  // with real image data so that they get thumbnails.
  testing::WriteFile(dir_.Sub("import/Trip/b.png"), kPng);
  testing::WriteFile(dir_.Sub("import/Trip/e.png"), kPng);
  testing::WriteFile(dir_.Sub("import/Trip/bad.png"), kPng);

  Recorder heard;
  ::testing::internal::CaptureStdout();
  deferred_ = 0;
  auto count = ImportFromPath_db(*db_, dir_.Sub("import"), false, deferred_, &heard, options_);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 5);
  EXPECT_NE(out.find("ERROR import: error importing path '" + dir_.Sub("import/Trip/bad.png")),
            std::string::npos)
      << out;
  // Six found are the five good files and the refused one, which counts as found but not as
  // imported.
  EXPECT_EQ((std::vector<int64_t>{heard.found, heard.imported}), (std::vector<int64_t>{6, 5}));
  EXPECT_EQ(heard.failed, std::vector<std::string>{"Trip/bad.png"});
  // Only the refused file stays, with its folder.
  EXPECT_EQ(Listing(dir_.Sub("import/Trip")), std::vector<std::string>{"bad.png"});
  EXPECT_EQ(testing::ReadFileOrEmpty(dir_.Sub("import/Trip/bad.png")), kPng);
  // The refused file's id went to the next file, and nothing of it is left in the store: the
  // objects are 1 to 5, with their contents and the thumbnails of the two pictures (a text's
  // page is drawn later, once its text is read).
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt:Trip", "b.png:Trip", "d.txt:Trip", "e.png:Trip",
                                             "f.txt:Trip"}));
  // Content files are named id_version. Had the refused file used up an id, the list would have a
  // gap and reach 6_1.
  EXPECT_EQ(Listing(dir_.Sub("files")),
            (std::vector<std::string>{"1_1", "2_1", "3_1", "4_1", "5_1"}));
  // Which ids the pictures received depends on the order of the walk, so the expected thumbnail
  // names are taken from the store.
  std::vector<std::string> thumbnails;
  auto pictures = db_->Query("SELECT id || '.png' FROM object WHERE extension = 'png'");
  while (*pictures->Next()) thumbnails.push_back(pictures->Text(0));
  EXPECT_EQ(Listing(dir_.Sub("thumbnails")), thumbnails);
}

TEST_F(ImportTest, AFileTheStoreHoldsAlreadyIsNotStoredTwice) {
  struct Case {
    const char* what;
    bool committed_before;  // the store holds the file already
    int64_t objects;
  } cases[] = {
      {"a file whose import committed, killed before it was removed", true, 1},
      // A file with another name is copied, never taken over: each name is a file of its own.
      {"two names of one file, dropped together", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs ids that start at 1 and an empty import folder, so it gets a store of its
    // own in place of the fixture's.
    testing::TempDir dir;
    testing::UseTestStore(dir);
    util::Db db = *app::DbInit();
    std::string first = dir.Sub("import/Trip/photo.png");
    testing::WriteFile(first, kPng);
    int64_t deferred = 0;
    std::string out;
    // Appends the log of every walk to out, since the message looked for may come from any of
    // them.
    auto walk = [&] {
      ::testing::internal::CaptureStdout();
      (void)ImportFromPath_db(db, dir.Sub("import"), false, deferred, nullptr, options_);
      out += ::testing::internal::GetCapturedStdout();
    };
    util::SetLogThresholds({{"import", 3}});
    if (c.committed_before) {
      walk();
      fs::create_directories(dir.Sub("import/Trip"));
      // A hard link makes the source and the stored content one file again, the state left when a
      // process dies between the commit and the removal of the source. The first walk removed the
      // emptied Trip folder, so it is created again beforehand.
      ASSERT_EQ(::link(dir.Sub("files/1_1").c_str(), first.c_str()), 0);
    } else {
      fs::create_directories(dir.Sub("import/Other"));
      ASSERT_EQ(::link(first.c_str(), dir.Sub("import/Other/again.png").c_str()), 0);
    }
    // A second name met while the first is being stored waits for a later walk.
    walk();
    // Takes the name that the walk before may have put off.
    walk();
    util::SetLogThresholds(util::DefaultLogLevels());
    // The message has to appear in the case that ends with one object and must be absent in the
    // other, where the second name becomes object 2.
    EXPECT_EQ(out.find("is stored already as object 1") != std::string::npos, c.objects == 1)
        << out;
    EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM object")->Int64(0), c.objects);
    EXPECT_TRUE(fs::is_empty(dir.Sub("import")));
    // Removing the other name of a hard-linked file must leave the stored content readable.
    EXPECT_EQ(testing::ReadFileOrEmpty(dir.Sub("files/1_1")), kPng);
  }
}

TEST_F(ImportTest, TempCleanUpStopsAtTheFirstEntryItCannotDelete) {
  testing::WriteFile(dir_.Sub("temp/a.jpg"), "x");
  // A folder with something in it cannot be removed as a single entry, which makes b the obstacle
  // between a.jpg and c.png.
  testing::WriteFile(dir_.Sub("temp/b/inner"), "x");
  testing::WriteFile(dir_.Sub("temp/c.png"), "x");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(CleanUpTempDir().has_value());
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(dir_.Sub("temp/a.jpg")));
  EXPECT_TRUE(fs::exists(dir_.Sub("temp/c.png")));
  fs::remove_all(dir_.Sub("temp/b"));
  // With the obstacle gone, a second call finishes what the first left, so a failed clean-up can
  // simply be repeated.
  EXPECT_OK(CleanUpTempDir());
  EXPECT_TRUE(fs::is_empty(dir_.Sub("temp")));
}

TEST_F(ImportTest, WhatAKilledProcessLeftGoesAtLoad) {
  // Object 7 was committed; 8 was being created when the process died, and is handed out again.
  ASSERT_OK(db_->Exec(
      "INSERT INTO object (id, type, name, extension, size, hash, url, creationDate, changeDate, "
      "created, trashed) VALUES (7, 'file', 'a', 'jpg', 0, '', '', 0, 0, 1, 0)"));
  app::pathType paths = app::Path.Get();
  struct Case {
    std::string dir, name;
    bool stays;
  } cases[] = {
      {paths.Files, "7_1", true},
      {paths.Files, util::UnfinishedName("7_2"), false},
      {paths.Files, "8_1", false},
      {paths.Thumbnails, "7.jpg", true},
      {paths.Thumbnails, "8.jpg", false},
      {paths.Thumbnails, util::UnfinishedName("aside-1-2"), false},
  };
  // Every file has the same content, so only its name and the object rows can decide whether it
  // stays. 7_1 and 7.jpg belong to a committed object; 8_1 and 8.jpg have no row; an unfinished
  // name goes even where its object, 7, exists.
  for (const auto& c : cases) testing::WriteFile(util::JoinPath(c.dir, c.name), "x");
  ::testing::internal::CaptureStdout();
  RemoveLeftovers();
  ::testing::internal::GetCapturedStdout();
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(util::JoinPath(c.dir, c.name)), c.stays) << c.name;
  }
}

}  // namespace
}  // namespace vandrel::object
