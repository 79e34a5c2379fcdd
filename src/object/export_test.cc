/*
 * Drives export_tx and CleanUpExportDir against a temporary store with a real database and real
 * files, then checks the returned name, the files on disk and the rows of objectExport. The
 * fixture gives two objects the same name, so that a name clash can be provoked. Each export runs
 * in a transaction of its own. Steps within a test build on the copies and records left by the
 * steps before them, so their order matters.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "app/config.h"
#include "app/database.h"
#include "app/records.h"
#include "object/object.h"
#include "testing/testing.h"
#include "util/files.h"
#include "util/fs.h"
#include "util/log.h"

namespace vandrel::object {
namespace {

namespace fs = std::filesystem;

// Objects 15 ("Report: 3/4", pdf) and 16 ("Report: 3/4", pdf), one version each.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestStore(dir_);
    // With 5 versions kept, storing version 2 prunes nothing: the walk in generateVersion_tx would
    // start at 2 - 5 = -3.
    app::Stg.Update([](app::StgType& s) {
      s.versions = 5;
      s.versionWait = 0;
    });
    db_.emplace(*app::DbInit());
    for (int id : {15, 16}) {
      std::string file = dir_.Sub("files/" + std::to_string(id) + "_1");
      testing::WriteFile(file, "content " + std::to_string(id));
      // A time long past shows whether a copy takes over the time of its source: a freshly written
      // file would carry today's.
      struct timespec t[2] = {{1500000000, 0}, {1500000000, 0}};
      ::utimensat(AT_FDCWD, file.c_str(), t, 0);
      // The event row is needed as well as the object row, since init_tx fails for a file without
      // a version.
      ASSERT_OK(db_->ExecScript(
          "INSERT INTO object (id,type,name,extension,size,hash,url,creationDate,changeDate,"
          "created,trashed) VALUES (" +
          std::to_string(id) + ",'file','Report: 3/4','pdf',0,'" + *util::GetFileHash(file) +
          "','',1500000000,1500000000,1,0);"
          "INSERT INTO objectEvent VALUES (" +
          std::to_string(id) + ",1,'CREATED',1);"));
    }
  }
  util::Result<std::string> Export(uint64_t id, const std::string& folder, const std::string& name,
                                   bool shared) {
    util::Tx tx = *util::Tx::Begin(*db_);
    fileObject f;
    VANDREL_TRY(f.init_tx(tx, id));
    auto exported = f.export_tx(tx, folder, name, shared);
    // After a failed export the transaction ends without a commit.
    if (exported) EXPECT_OK(tx.Commit());
    return exported;
  }
  // Gives "folder/file" as recorded for the object, or "" when it has no record.
  std::string Record(uint64_t id) {
    auto row = db_->QueryRow(
        "SELECT folderName || '/' || fileName FROM objectExport WHERE objectId = ?", id);
    return row ? row->Text(0) : "";
  }
  testing::TempDir dir_;
  std::optional<util::Db> db_;
};

TEST_F(ExportTest, ExportsReusesAndRenews) {
  // The colon and the slash are dropped and the space stays, so "Report: 3/4" becomes "Report 34".
  EXPECT_EQ(*Export(15, "15", "Report: 3/4", false), "Report 34.pdf");
  std::string copy = dir_.Sub("export/15/Report 34.pdf");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(Record(15), "15/Report 34.pdf");

  // Unchanged: re-used. Edited: stored as version 2 first, then re-used.
  EXPECT_EQ(*Export(15, "15", "Other", false), "Report 34.pdf");
  testing::WriteFile(copy, "edited");
  EXPECT_EQ(*Export(15, "15", "Report: 3/4", false), "Report 34.pdf");
  // The edited copy went back into the store under the next version number, 1 + 1 = 2.
  EXPECT_EQ(testing::ReadFileOrEmpty(dir_.Sub("files/15_2")), "edited");

  // Deleted by hand: a new copy under the same name, the record replaced.
  fs::remove(copy);
  // The new copy comes from version 2, the current one, so it holds the edit and not "content 15".
  EXPECT_EQ(*Export(15, "15", "Report: 3/4", false), "Report 34.pdf");
  EXPECT_EQ(testing::ReadFileOrEmpty(copy), "edited");

  // Opened together with another object: the copy moves to the shared folder, 15 goes.
  EXPECT_EQ(*Export(15, "s1234567", "Report: 3/4", true), "Report 34.pdf");
  EXPECT_FALSE(fs::exists(dir_.Sub("export/15")));
  EXPECT_EQ(Record(15), "s1234567/Report 34.pdf");
  // A second file of the same cleaned name gets a seven-digit suffix.
  auto second = Export(16, "s1234567", "Report: 3/4", true);
  // The suffix stands before the extension. Its digits are not fixed, so only the pattern is
  // checked.
  EXPECT_TRUE(std::regex_match(*second, std::regex(R"(Report 34_\d{7}\.pdf)"))) << *second;
}

TEST_F(ExportTest, NamesAreCleanedAndFitIn200Bytes) {
  EXPECT_TRUE(std::regex_match(*Export(15, "15", "???", false), std::regex(R"(_\d{7}\.pdf)")));
  // A folder path of 150 bytes and extension pdf leave 45 bytes for the name.
  std::string folder = std::string(150 - dir_.Sub("export/").size(), 'f');
  // The 45 bytes are 200 - 150 for the folder - 1 for the slash - 4 for ".pdf". 100 letters are
  // well over that.
  std::string long_name(100, 'n');
  std::string name = *Export(16, folder, long_name, true);
  EXPECT_EQ(name, std::string(45, 'n') + ".pdf");
  EXPECT_EQ(util::JoinPath(dir_.Sub("export/" + folder), name).size(), 200u);
  // Cut back to a character boundary: a two-byte letter is never split.
  std::string umlauts;
  // Two bytes a round make 100 bytes. A cut at 45 would fall inside the 23rd letter, so 22
  // letters, 44 bytes, remain.
  for (int i = 0; i < 50; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(*Export(15, folder, umlauts, true), std::string(umlauts, 0, 44) + ".pdf");
  // A folder path of 195 bytes, the slash and ".pdf" already make 200. With no byte left for a
  // name the export fails.
  EXPECT_FALSE(
      Export(16, std::string(195 - dir_.Sub("export/").size(), 'g'), "x", true).has_value());
}

TEST_F(ExportTest, CleanUpKeepsRecentCopiesAndDeletesTheRest) {
  ASSERT_TRUE(Export(15, "15", "recent", false).has_value());
  ASSERT_TRUE(Export(16, "16", "old", false).has_value());
  int64_t now = util::GetTimeUnix();
  // Object 15 changed two hours ago and object 16 two days ago. These dates tell the copies apart,
  // since both were exported just now from files with the same modification time.
  ASSERT_OK(db_->ExecScript("UPDATE object SET changeDate = " + std::to_string(now - 7200) +
                            " WHERE id = 15; UPDATE object SET changeDate = " +
                            std::to_string(now - 2 * 86400) + " WHERE id = 16;"));
  // Neither the stray folder nor the loose file has a record in objectExport.
  testing::WriteFile(dir_.Sub("export/stray/file"), "x");
  testing::WriteFile(dir_.Sub("export/loose.txt"), "x");
  std::vector<std::string> watch;
  ASSERT_OK(CleanUpExportDir(true, watch));
  EXPECT_EQ(watch, std::vector<std::string>{dir_.Sub("export/15")});
  EXPECT_TRUE(fs::exists(dir_.Sub("export/15/recent.pdf")));
  for (const char* gone : {"export/16", "export/stray", "export/loose.txt"}) {
    EXPECT_FALSE(fs::exists(dir_.Sub(gone))) << gone;
  }
  // The record goes together with the copy, while that of the kept copy stays.
  EXPECT_EQ(Record(16), "");
  EXPECT_EQ(Record(15), "15/recent.pdf");
  // Emptied first, so that the folder reported by the call before cannot be taken for a result of
  // the next one.
  watch.clear();
  ASSERT_OK(CleanUpExportDir(false, watch));
  EXPECT_TRUE(watch.empty());
}

}  // namespace
}  // namespace vandrel::object
