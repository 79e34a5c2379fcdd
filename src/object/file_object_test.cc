/*
 * Checks how file names are split, how the current version is loaded, and which content files
 * survive a new version or a removal. The fixture inserts only rows, and each test creates the
 * content files it needs, so rows and files can disagree on purpose. That is how pruned versions
 * are imitated.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/config.h"
#include "app/database.h"
#include "app/records.h"
#include "object/object.h"
#include "testing/testing.h"

namespace vandrel::object {
namespace {

namespace fs = std::filesystem;

TEST(FileNames, SplitAtTheLastDotOfTheLastElement) {
  // A name such as ".profile" is all extension and leaves an empty name. Dots in folder names do
  // not count, whichever slash follows them.
  struct Case {
    const char *in, *ext, *name;
  } cases[] = {
      {"photo.JPG", "JPG", "photo"},    {"archive.tar.gz", "gz", "archive.tar"},
      {"README", "", "README"},         {"ends.", "", "ends"},
      {".profile", "profile", ""},      {"report.final.pdf", "pdf", "report.final"},
      {"dir.d/file", "", "dir.d/file"}, {"dir\\x.y\\file", "", "dir\\x.y\\file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getFileExtension(c.in), c.ext) << c.in;
    EXPECT_EQ(getFileNameWithoutExt(c.in), c.name) << c.in;
  }
}

class FileObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestStore(dir_);
    db_.emplace(*app::DbInit());
    // Object 7 has three versions and a later TRASHED event numbered 0, so taking the version of
    // the latest event would give 0 instead of 3. Object 8 is not a file, and object 9 has no
    // events.
    ASSERT_OK(db_->ExecScript(
        "INSERT INTO object (id,type,name,extension,size,hash,url,creationDate,changeDate,created,"
        "trashed) VALUES (7,'file','pic','PNG',1,'h','',1,1,1,0), (8,'url','','',0,'','u',1,1,1,0),"
        " (9,'file','none','txt',0,'','',1,1,1,0);"
        "INSERT INTO objectEvent VALUES (7,1,'CREATED',10),(7,2,'UPDATED',20),(7,3,'UPDATED',30),"
        "(7,0,'TRASHED',40),(8,1,'CREATED',10);"));
  }
  // The content is the same for each version, as only the presence of the file is checked.
  void Version(uint64_t v) { testing::WriteFile(dir_.Sub("files/7_" + std::to_string(v)), "v"); }
  void Keep(uint64_t versions) {
    app::Stg.Update([&](app::StgType& s) { s.versions = versions; });
  }
  testing::TempDir dir_;
  std::optional<util::Db> db_;
};

TEST_F(FileObjectTest, LoadsTheCurrentVersion) {
  util::Tx tx = *util::Tx::Begin(*db_);
  fileObject f;
  ASSERT_OK(f.init_tx(tx, 7));
  EXPECT_EQ(f.version, 3u);
  EXPECT_EQ(f.path, dir_.Sub("files/7_3"));
  EXPECT_EQ(f.thumbnailPath(), dir_.Sub("thumbnails/7.PNG"));
  // An object of another type and an unknown id both end as "no row".
  for (uint64_t id : {8, 99}) {
    auto st = fileObject{}.init_tx(tx, id);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(util::Error::Code::kNoRows)) << id;
  }
  EXPECT_FALSE(fileObject{}.init_tx(tx, 9).has_value());  // a file without events
}

TEST_F(FileObjectTest, NewVersionsPruneTheOldest) {
  // The new version is 4. With keep 2 the walk starts at 2, with keep 5 at -1, and with keep 0 at
  // 4, which is not on disk yet, so the last two cases delete nothing.
  struct Case {
    uint64_t keep;
    std::vector<uint64_t> present;
    std::vector<uint64_t> left;
  } cases[] = {
      {2, {1, 2, 3}, {3, 4}},       {2, {2, 3}, {3, 4}},
      {2, {1, 3}, {1, 3, 4}},  // version 2 already gone: the walk stops there
      {5, {1, 2, 3}, {1, 2, 3, 4}}, {0, {1, 2, 3}, {1, 2, 3, 4}},
  };
  testing::WriteFile(dir_.Sub("source"), "new content");
  for (const auto& c : cases) {
    // Clears what the case before left, above all version 4: with keep 0 the walk would start at
    // that file and delete it.
    for (uint64_t v = 1; v <= 4; ++v) fs::remove(dir_.Sub("files/7_" + std::to_string(v)));
    for (uint64_t v : c.present) Version(v);
    Keep(c.keep);
    // Left uncommitted, so each case loads version 3 again and creates version 4.
    util::Tx tx = *util::Tx::Begin(*db_);
    fileObject f;
    ASSERT_OK(f.init_tx(tx, 7));
    ASSERT_OK(f.generateVersion_tx(tx, dir_.Sub("source"), 12345));
    EXPECT_EQ(f.version, 4u);
    std::vector<uint64_t> left;
    for (uint64_t v = 1; v <= 4; ++v) {
      if (f.getFileVersionState(v)) left.push_back(v);
    }
    EXPECT_EQ(left, c.left) << "keep " << c.keep;
    // The event carries the date passed in, not the current time.
    EXPECT_EQ(
        tx.QueryRow("SELECT date FROM objectEvent WHERE objectId = 7 AND version = 4")->Int64(0),
        12345);
  }
  EXPECT_EQ(testing::ReadFileOrEmpty(dir_.Sub("files/7_4")), "new content");
}

TEST_F(FileObjectTest, RemoveStopsLookingAfterElevenMissingFiles) {
  std::string sql;
  // Dates rise with the version numbers, continuing 10, 20 and 30 from the fixture, so newest
  // first means 15 down to 1.
  for (int v = 4; v <= 15; ++v)
    sql += "INSERT INTO objectEvent VALUES (7," + std::to_string(v) + ",'UPDATED'," +
           std::to_string(v * 10) + ");";
  ASSERT_OK(db_->ExecScript(sql));
  // Versions 15, 14 and 13 are found and deleted. Then 12 down to 2 are eleven missing files, and
  // the eleventh ends the walk just before version 1.
  for (uint64_t v : {1, 13, 14, 15}) Version(v);
  testing::WriteFile(dir_.Sub("thumbnails/7.PNG"), "thumb");
  util::Tx tx = *util::Tx::Begin(*db_);
  fileObject f;
  ASSERT_OK(f.init_tx(tx, 7));
  ASSERT_OK(f.remove_tx(tx));
  for (uint64_t v : {13, 14, 15}) EXPECT_FALSE(f.getFileVersionState(v)) << v;
  EXPECT_TRUE(f.getFileVersionState(1));  // versions 12 to 2 are missing: the walk ended
  EXPECT_FALSE(fs::exists(dir_.Sub("thumbnails/7.PNG")));
  // The events are still there, so this run misses 15 down to 5 and stops.
  ASSERT_OK(f.remove_tx(tx));  // nothing left to remove is no error
}

}  // namespace
}  // namespace vandrel::object
