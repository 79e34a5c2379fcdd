#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "object/internal.h"
#include "object/object.h"
#include "testing/testing.h"
#include "util/config.h"
#include "util/files.h"
#include "util/fs.h"

namespace vandrel::object {
namespace {

namespace fs = std::filesystem;

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestStore(dir_);
    import_quiet_seconds = 0;
    db_.emplace(*util::DbInit());
  }
  void TearDown() override { import_quiet_seconds = 2; }
  util::Result<int64_t> Walk() {
    deferred_ = 0;
    return ImportFromPath_db(*db_, dir_.Sub("import"), false, deferred_);
  }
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
  std::optional<util::Db> db_;
  int64_t deferred_ = 0;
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
  import_quiet_seconds = 3600;
  testing::WriteFile(dir_.Sub("import/busy.txt"), "still being written");
  EXPECT_EQ(*Walk(), 0);
  EXPECT_EQ(deferred_, 1);
  EXPECT_TRUE(fs::exists(dir_.Sub("import/busy.txt")));
}

TEST_F(ImportTest, AFileDatedInTheFutureIsImportedWithItsDate) {
  std::string path = dir_.Sub("import/camera.jpg");
  testing::WriteFile(path, "a camera with a wrong clock");
  int64_t ahead = util::GetTimeUnix() + 3 * 86400;
  struct timespec times[2] = {{ahead, 0}, {ahead, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(*Walk(), 1);
  EXPECT_EQ(deferred_, 0);
  EXPECT_EQ(db_->QueryRow("SELECT creationDate FROM object")->Int64(0), ahead);
}

TEST_F(ImportTest, FolderNamesThatDifferInCaseAreOneTag) {
  testing::WriteFile(dir_.Sub("import/Über/a.txt"), "a");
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
  testing::WriteFile(dir_.Sub("import/Album/photo.png"), "picture");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(*Walk(), 0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::ReadFileOrEmpty(dir_.Sub("import/Album/photo.png")), "picture");
  EXPECT_TRUE(fs::is_empty(dir_.Sub("files")));
  EXPECT_TRUE(Names().empty());
}

TEST_F(ImportTest, TempCleanUpStopsAtTheFirstEntryItCannotDelete) {
  testing::WriteFile(dir_.Sub("temp/a.jpg"), "x");
  testing::WriteFile(dir_.Sub("temp/b/inner"), "x");
  testing::WriteFile(dir_.Sub("temp/c.png"), "x");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(CleanUpTempDir().has_value());
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(dir_.Sub("temp/a.jpg")));
  EXPECT_TRUE(fs::exists(dir_.Sub("temp/c.png")));
  fs::remove_all(dir_.Sub("temp/b"));
  EXPECT_OK(CleanUpTempDir());
  EXPECT_TRUE(fs::is_empty(dir_.Sub("temp")));
}

TEST_F(ImportTest, UnfinishedCopiesOfAKilledProcessGoAtLoad) {
  util::pathType paths = util::Path.Get();
  for (const auto& dir : {paths.Files, paths.Thumbnails}) {
    testing::WriteFile(util::JoinPath(dir, util::UnfinishedName("7_2")), "half");
    testing::WriteFile(util::JoinPath(dir, "7_1"), "whole");
  }
  RemoveUnfinishedCopies();
  for (const auto& dir : {paths.Files, paths.Thumbnails}) {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"7_1"}) << dir;
  }
}

}  // namespace
}  // namespace vandrel::object
