/*
 * Runs MakeMissingThumbnails over a temporary store and checks which thumbnail files it leaves
 * behind. The fixture fills the database with eight objects and then writes their content files,
 * so that nearly every object stands for one reason to make, skip or fail a thumbnail. One test
 * walks the whole store and reads the captured log; the other starts with a stop already
 * requested.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/config.h"
#include "app/database.h"
#include "object/object.h"
#include "preview/samples.h"
#include "testing/testing.h"

namespace vandrel::object {
namespace {

class MissingThumbnailsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestStore(dir_);
    auto db = app::DbInit();
    ASSERT_OK(db);
    // A picture without a thumbnail, one that has one, a text (read, and stored before texts
    // had thumbnails), a link, a video whose content is damaged, an archive (no thumbnail), and
    // texts still waiting to be read or whose reading failed (a page comes after its text).
    ASSERT_OK(db->ExecScript(
        "INSERT INTO object (id,type,name,extension,size,hash,url,creationDate,changeDate,created,"
        "trashed) VALUES (1,'file','old','WebP',1,'h1','',1,1,0,0), "
        "(2,'file','done','png',1,'h2','',1,1,0,0), (3,'file','notes','txt',1,'h3','',1,1,0,0), "
        "(4,'url','','',0,'','https://example.org',1,1,0,0), "
        "(5,'file','clip','mp4',1,'h5','',1,1,0,0), (6,'file','bundle','zip',1,'h6','',1,1,0,0), "
        "(7,'file','later','md',1,'h7','',1,1,0,0), (8,'file','broken','odt',1,'h8','',1,1,0,0);"
        "INSERT INTO objectEvent VALUES (1,1,'CREATED',1),(2,1,'CREATED',1),(3,1,'CREATED',1),"
        "(4,1,'CREATED',1),(5,1,'CREATED',1),(6,1,'CREATED',1),(7,1,'CREATED',1),"
        "(8,1,'CREATED',1);"
        "DELETE FROM textQueue WHERE id <> 7; INSERT INTO textFailed VALUES ('h8', 'crashed');"));
    // Content files are named by object id and version, without an extension. Object 1 is stored
    // with the extension "WebP", so the walk must match it whatever its case, while the
    // thumbnail's name keeps the capitals.
    ASSERT_OK(preview::samples::WritePicture(dir_.Sub("files/1_1"), 64, 32, "webp"));
    ASSERT_OK(preview::samples::WritePicture(dir_.Sub("files/2_1"), 64, 32, "png"));
    // Not a picture on purpose: had the walk made this thumbnail again, the word would be gone.
    testing::WriteFile(dir_.Sub("thumbnails/2.png"), "kept");
    testing::WriteFile(dir_.Sub("files/3_1"), "words");
    testing::WriteFile(dir_.Sub("files/7_1"), "more words");
    testing::WriteFile(dir_.Sub("files/8_1"), "PK\x03\x04");
    // The length 12 is given because the data starts with NUL bytes, where a plain C string would
    // end. The literal is split since "\x18f" would be read as one longer hex escape.
    testing::WriteFile(dir_.Sub("files/5_1"), std::string("\0\0\0\x18"
                                                          "ftypisom",
                                                          12) +
                                                  "junk");
    testing::WriteFile(dir_.Sub("files/6_1"), "PK\x05\x06");
  }
  testing::TempDir dir_;
};

TEST_F(MissingThumbnailsTest, MakesOnlyTheMissingOnesAndGoesPastFailures) {
  ::testing::internal::CaptureStdout();
  auto made = MakeMissingThumbnails(std::stop_token{});
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_OK(made);
  // Objects 1 and 3 are counted. The others are left out in turn: 2 has its thumbnail, 4 is no
  // file, 5 fails to decode, 6 has no previewed extension, 7 is still in textQueue and 8 is in
  // textFailed.
  EXPECT_EQ(*made, 2);
  EXPECT_TRUE(std::filesystem::exists(dir_.Sub("thumbnails/1.WebP")));
  EXPECT_EQ(testing::ReadFileOrEmpty(dir_.Sub("thumbnails/2.png")), "kept");
  // The text's page of its first lines.
  EXPECT_TRUE(testing::ReadFileOrEmpty(dir_.Sub("thumbnails/3.txt")).starts_with("\x89PNG"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("thumbnails/6.zip")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("thumbnails/7.md")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("thumbnails/8.odt")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("thumbnails/5.mp4")));
  EXPECT_NE(log.find("error while decoding of '" + dir_.Sub("files/5_1")), std::string::npos)
      << log;
}

TEST_F(MissingThumbnailsTest, AStopAskedForEndsTheWalk) {
  std::stop_source source;
  // Requested before the walk begins, so its loop ends before reading a first batch, and the
  // result is a success with a count of 0.
  source.request_stop();
  auto made = MakeMissingThumbnails(source.get_token());
  ASSERT_OK(made);
  EXPECT_EQ(*made, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("thumbnails/1.WebP")));
}

}  // namespace
}  // namespace vandrel::object
