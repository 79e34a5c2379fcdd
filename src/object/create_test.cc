/*
 * Creates objects in a temporary store and checks what a creation leaves behind: the row, its
 * tags, its event, the stored content and the source file. The fixture opens one transaction per
 * test and leaves it open, so rows are read back through tx_ before any commit. Create() wraps
 * Create_tx and calls Committed() on the NewContent after a success, which settles the files on
 * disk apart from the database. The rollback test calls Create_tx itself to leave that step out,
 * and the JSON test ends the fixture's transaction first.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/config.h"
#include "app/database.h"
#include "object/object.h"
#include "testing/testing.h"
#include "util/files.h"

namespace vandrel::object {
namespace {

namespace fs = std::filesystem;

class CreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store has to point at dir_ before DbInit opens the database, and the transaction needs
    // the open database.
    testing::UseTestStore(dir_);
    db_.emplace(*app::DbInit());
    tx_.emplace(*util::Tx::Begin(*db_));
  }
  // For an upload the identifier names the file waiting in temp, while name is what the object is
  // called; the other methods here leave it empty.
  util::Result<uint64_t> Create(CreateMethod method, const std::string& relPath,
                                const std::string& name, const std::string& identifier = "") {
    NewContent content;
    auto id = Create_tx(*tx_,
                        {.method = method,
                         .kind = ObjectKind::kFile,
                         .relPath = relPath,
                         .name = name,
                         .identifier = identifier,
                         .url = ""},
                        content);
    // Without this call the stored file would be taken away again when content goes out of scope,
    // and the tests could not look at it afterwards.
    if (id) content.Committed();
    return id;
  }
  std::vector<std::string> TagsOf(uint64_t id) {
    std::vector<std::string> names;
    auto rows = tx_->Query(
        "SELECT t.name FROM objectTag ot JOIN tag t ON t.id = ot.tagId WHERE "
        "ot.objectId = ? ORDER BY t.name",
        id);
    while (*rows->Next()) names.push_back(rows->Text(0));
    return names;
  }
  // Members are destroyed in reverse order: the transaction ends before its database closes, and
  // the folder holding both goes last.
  testing::TempDir dir_;
  std::optional<util::Db> db_;
  std::optional<util::Tx> tx_;
};

TEST_F(CreateTest, NewEmptyFile) {
  auto id = Create(CreateMethod::kNew, "", "Notes.txt");
  ASSERT_TRUE(id.has_value()) << id.error().message;
  auto row = tx_->QueryRow(
      "SELECT type, name, extension, size, hash, url, created, trashed FROM "
      "object WHERE id = ?",
      *id);
  EXPECT_EQ(row->Text(0), "file");
  // The name is split at the dot, so "Notes.txt" becomes name "Notes" and extension "txt".
  EXPECT_EQ(row->Text(1), "Notes");
  EXPECT_EQ(row->Text(2), "txt");
  EXPECT_EQ(row->Int64(3), 0);
  // An empty file still has a hash; a link, by contrast, is stored with an empty one.
  EXPECT_EQ(row->Text(4), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(row->Text(5), "");
  EXPECT_EQ(row->Int64(6), 1);
  EXPECT_EQ(row->Int64(7), 0);
  // Version and event are joined, so "1CREATED" means exactly one event, for version 1; a second
  // event would follow after a comma.
  EXPECT_EQ(tx_->QueryRow(
                   "SELECT group_concat(version || event) FROM objectEvent WHERE objectId = ?", *id)
                ->Text(0),
            "1CREATED");
  EXPECT_TRUE(fs::exists(dir_.Sub("files/" + std::to_string(*id) + "_1")));
  EXPECT_FALSE(fs::exists(dir_.Sub("temp/Notes.txt")));
  EXPECT_TRUE(TagsOf(*id).empty());
}

TEST_F(CreateTest, ImportKeepsTimeSizeAndFolderTags) {
  // Sizes are kept in whole KiB, rounded down: these 1500 bytes give 1, and the 1023 bytes of
  // small.txt give 0.
  testing::WriteFile(dir_.Sub("import/Travel/2019/beach.jpg"), std::string(1500, 'x'));
  // The pair sets access and modification time. The import must take over the latter, both as
  // creationDate and on the stored file; only its whole seconds are compared.
  struct timespec times[2] = {{1400000000, 5}, {1400000000, 5}};
  ::utimensat(AT_FDCWD, dir_.Sub("import/Travel/2019/beach.jpg").c_str(), times, 0);
  testing::WriteFile(dir_.Sub("import/Photos/photos/small.txt"), std::string(1023, 'y'));
  testing::WriteFile(dir_.Sub("temp/1234567.jpg"), "z");

  auto beach = Create(CreateMethod::kImport, "Travel/2019", "beach.jpg");
  auto small = Create(CreateMethod::kImport, "Photos/photos", "small.txt");
  // An upload's relPath ends in the file name, so only the folders before it become tags:
  // "Album/beach.jpg" gives "Album".
  auto upload = Create(CreateMethod::kImportUpload, "Album/beach.jpg", "beach.jpg", "1234567.jpg");
  ASSERT_TRUE(beach && small && upload);
  EXPECT_EQ(TagsOf(*beach), (std::vector<std::string>{"2019", "Travel"}));
  // Folder names that differ only in case give one tag, spelled like the first.
  EXPECT_EQ(TagsOf(*small), (std::vector<std::string>{"Photos"}));
  EXPECT_EQ(TagsOf(*upload), (std::vector<std::string>{"Album"}));
  EXPECT_EQ(tx_->QueryRow("SELECT size, creationDate, changeDate FROM object WHERE id = ?", *beach)
                ->Int64(0),
            1);
  EXPECT_EQ(tx_->QueryRow("SELECT creationDate FROM object WHERE id = ?", *beach)->Int64(0),
            1400000000);
  EXPECT_EQ(tx_->QueryRow("SELECT size FROM object WHERE id = ?", *small)->Int64(0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Sub("files/" + std::to_string(*beach) + "_1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  EXPECT_FALSE(fs::exists(dir_.Sub("import/Travel/2019/beach.jpg")));
  EXPECT_FALSE(fs::exists(dir_.Sub("temp/1234567.jpg")));
}

TEST_F(CreateTest, ARolledBackCreationLeavesTheSourceAndNoContent) {
  testing::WriteFile(dir_.Sub("import/keep.txt"), "precious");
  {
    // The inner scope makes content go away before the checks below, with the transaction rolled
    // back and Committed() not called.
    NewContent content;
    auto id = Create_tx(*tx_,
                        {.method = CreateMethod::kImport,
                         .kind = ObjectKind::kFile,
                         .relPath = "",
                         .name = "keep.txt",
                         .identifier = "",
                         .url = ""},
                        content);
    ASSERT_TRUE(id.has_value());
    // The content is already in place while the transaction is open, so a rollback of the database
    // alone would leave it behind.
    EXPECT_TRUE(fs::exists(dir_.Sub("files/" + std::to_string(*id) + "_1")));
    ASSERT_OK(tx_->Rollback());
  }
  EXPECT_EQ(testing::ReadFileOrEmpty(dir_.Sub("import/keep.txt")), "precious");
  EXPECT_TRUE(fs::is_empty(dir_.Sub("files")));
}

TEST_F(CreateTest, LinksAndRefusals) {
  NewContent none;
  auto link = Create_tx(*tx_,
                        {.method = CreateMethod::kNew,
                         .kind = ObjectKind::kUrl,
                         .relPath = "",
                         .name = "",
                         .identifier = "",
                         .url = "https://example.org"},
                        none);
  ASSERT_TRUE(link.has_value());
  // Joining the columns checks five at once: name, extension and hash are empty and size is 0,
  // hence "0" before the address. A NULL in one of them would make the whole result NULL and fail
  // the comparison.
  EXPECT_EQ(
      tx_->QueryRow("SELECT name || extension || size || hash || url FROM object WHERE id = ?",
                    *link)
          ->Text(0),
      "0https://example.org");

  // This file really exists one level above temp, so the upload identifier "../secret" leads to
  // it, and its refusal cannot come from a missing file.
  testing::WriteFile(dir_.Sub("secret"), "outside");
  struct Case {
    CreateMethod method;
    const char *relPath, *name, *identifier;
  } refused[] = {
      {CreateMethod::kNew, "", "../secret", ""},
      {CreateMethod::kNew, "", "a/b.txt", ""},
      {CreateMethod::kNew, "", "", ""},
      {CreateMethod::kImport, "", "/etc/passwd", ""},
      {CreateMethod::kImport, "../..", "secret", ""},
      {CreateMethod::kImport, "a/../../..", "secret", ""},
      {CreateMethod::kImport, "/tmp", "secret", ""},
      {CreateMethod::kImportUpload, "", "x.jpg", "../secret"},
      {CreateMethod::kImportUpload, "../x.jpg", "x.jpg", "1.jpg"},
      {CreateMethod::kImportUpload, "", "x.jpg", ""},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(Create(c.method, c.relPath, c.name, c.identifier).has_value())
        << static_cast<int>(c.method) << " " << c.relPath << " " << c.name << " " << c.identifier;
  }
  EXPECT_TRUE(fs::exists(dir_.Sub("secret")));
  // The one object is the link made above; the refused creations ran in the same open transaction
  // and must have added no row.
  EXPECT_EQ(tx_->QueryRow("SELECT COUNT(*) FROM object")->Int64(0), 1);
}

// A damaged video's preview fails by its content's fault: the failure is recorded and the object
// stored without a thumbnail. A record that cannot be written fails the creation.
TEST_F(CreateTest, AFailedPreviewIsRecordedOrItsRecordFailsTheCreation) {
  // The order matters: the trigger made in the second round stays on the connection and would also
  // refuse the record that the first round expects.
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "record refused" : "record written");
    if (refused) {
      ASSERT_OK(
          tx_->Exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON previewFailed BEGIN "
                    "SELECT RAISE(ABORT, 'no room for the record'); END"));
    }
    std::string source = dir_.Sub("import/clip.mp4");
    // The length of 12 is given because the text starts with NUL bytes, at which a plain C string
    // would end. The literal is split so that the "f" is not read as part of the hex escape. The
    // endings differ so that the second round's hash has no failure recorded yet.
    testing::WriteFile(source, std::string("\0\0\0\x18"
                                           "ftypisom",
                                           12) +
                                   (refused ? "junk" : "other junk"));
    // Taken before the creation, since a successful import removes the source.
    std::string hash = *util::GetFileHash(source);
    ::testing::internal::CaptureStdout();  // the decoder's error
    auto id = Create(CreateMethod::kImport, "", "clip.mp4");
    ::testing::internal::GetCapturedStdout();
    if (refused) {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().message, "no room for the record");
      EXPECT_TRUE(fs::exists(source));
    } else {
      ASSERT_TRUE(id.has_value()) << id.error().message;
      EXPECT_EQ(tx_->QueryRow("SELECT COUNT(*) FROM previewFailed WHERE hash = ?", hash)->Int64(0),
                1);
      EXPECT_FALSE(fs::exists(dir_.Sub("thumbnails/" + std::to_string(*id) + ".mp4")));
    }
  }
}

// The request names its method and type; names the system does not know are refused.
TEST_F(CreateTest, UnknownMethodsAndTypesAreRefused) {
  // JsonCreate is given the connection, not a transaction, and SQLite allows no second transaction
  // inside an open one.
  ASSERT_OK(tx_->Rollback());
  struct Case {
    const char* payload;
    const char* error;
  } cases[] = {
      {R"({"method":"copy","type":"file","object":{"name":"a"}})",
       "unsupported creation method 'copy'"},
      {R"({"method":"copy","type":"url","object":{"url":"https://example.org"}})",
       "unsupported creation method 'copy'"},
      {R"({"method":"new","type":"folder","object":{"name":"a"}})",
       "unsupported type 'folder' for creation"},
  };
  for (const auto& c : cases) {
    auto answer = JsonCreate(*db_, c.payload);
    ASSERT_FALSE(answer.has_value()) << c.payload;
    EXPECT_EQ(answer.error().message, c.error) << c.payload;
  }
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM object")->Int64(0), 0);
}

}  // namespace
}  // namespace vandrel::object
