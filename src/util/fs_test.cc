/*
 * Checks the path, copy, time-format and create-if-missing helpers, using real files where the
 * disk matters. Tests that touch the disk each work in a TempDir of their own, so the entries
 * found there come from that test alone. The copy tests look at two things: what the destination
 * holds afterwards, and whether a temporary file was left beside it.
 */
#include "util/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "testing/testing.h"

namespace vandrel::util {
namespace {

using testing::ReadFileOrEmpty;
using testing::TempDir;
using testing::WriteFile;

TEST(CleanPath, ResolvesLikeALexicalClean) {
  // In "a/../.." the first ".." cancels "a" and the second has nothing left to cancel, so ".."
  // stays; in "/../a" it is dropped, because the root has no parent.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/", "a/b"},
      {"/a/./b/../c", "/a/c"},
      {"../x/..", ".."},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"./", "."},
      {"stores/main", "stores/main"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath("/work", "export", "main"), "/work/export/main");
  EXPECT_EQ(JoinPath("", "a"), "a");
  EXPECT_EQ(BaseName("/a/b.txt"), "b.txt");
  EXPECT_EQ(DirName("/a/b.txt"), "/a");
  EXPECT_EQ(DirName("b.txt"), ".");
}

TEST(Exists, MissingParentIsNoError) {
  TempDir dir;
  WriteFile(dir.Sub("file"), "x");
  EXPECT_TRUE(*Exists(dir.Sub("file")));
  auto missing = Exists(dir.Sub("no/such/file"));
  // The outer result tells whether the lookup worked, the inner bool whether the path is there.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  // A file used as a folder is an error, not a "no".
  EXPECT_FALSE(Exists(dir.Sub("file/child")).has_value());
}

TEST(RemoveUtf8Bom, RemovesOneMark) {
  EXPECT_EQ(RemoveUtf8Bom("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(RemoveUtf8Bom("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "\xEF\xBB\xBF{}");
  // Two of the mark's three bytes are not a mark, so they stay.
  EXPECT_EQ(RemoveUtf8Bom("\xEF\xBB"), "\xEF\xBB");
}

TEST(FileCopy, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  WriteFile(dir.Sub("src"), "short");
  // Longer than the source, so overwriting in place without truncating would leave an old tail
  // after "short".
  WriteFile(dir.Sub("dst"), "a much longer old content");
  ASSERT_OK(FileCopy(dir.Sub("src"), dir.Sub("dst"), CopyModTime::kNo));
  EXPECT_EQ(ReadFileOrEmpty(dir.Sub("dst")), "short");
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    entries += !e.is_directory();
  // The iterator lists hidden names too, so a leftover temporary file would make this 3.
  EXPECT_EQ(entries, 2);
}

TEST(FileCopy, FailureLeavesNoDestination) {
  TempDir dir;
  EXPECT_FALSE(FileCopy(dir.Sub("missing"), dir.Sub("dst"), CopyModTime::kNo).has_value());
  EXPECT_FALSE(*Exists(dir.Sub("dst")));
  // A source that opens but cannot be read (a directory) fails in the middle of the copy.
  ::mkdir(dir.Sub("folder").c_str(), 0700);
  WriteFile(dir.Sub("keep"), "old");
  EXPECT_FALSE(FileCopy(dir.Sub("folder"), dir.Sub("keep"), CopyModTime::kNo).has_value());
  EXPECT_EQ(ReadFileOrEmpty(dir.Sub("keep")), "old");
  EXPECT_FALSE(FileCopy(dir.Sub("folder"), dir.Sub("new"), CopyModTime::kNo).has_value());
  EXPECT_FALSE(*Exists(dir.Sub("new")));
  // Just "folder" and "keep" remain; a temporary file left by a failed copy would raise the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);
}

TEST(FileCopy, CarriesModificationTimeToTheNanosecond) {
  TempDir dir;
  WriteFile(dir.Sub("src"), "content");
  // Access time, then modification time. The digits go down to the last nanosecond, so a copy
  // rounded to microseconds would show.
  struct timespec times[2] = {{1500000000, 123456789}, {1500000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Sub("src").c_str(), times, 0), 0);

  ASSERT_OK(FileCopy(dir.Sub("src"), dir.Sub("with"), CopyModTime::kYes));
  ASSERT_OK(FileCopy(dir.Sub("src"), dir.Sub("without"), CopyModTime::kNo));
  struct stat with {
  }, without{};
  ASSERT_EQ(::stat(dir.Sub("with").c_str(), &with), 0);
  ASSERT_EQ(::stat(dir.Sub("without").c_str(), &without), 0);
  EXPECT_EQ(with.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(with.st_mtim.tv_nsec, 123456789);
  // Without the option dst has the time of its own writing, later than this moment in 2017.
  EXPECT_GT(without.st_mtim.tv_sec, 1500000000);
}

TEST(FormatFileTime, TrimsFractionZeros) {
  // The expected texts are in UTC, while the formatter uses local time; tzset makes the C library
  // take up the new TZ.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatFileTime({1541426607, 120000000}), "2018-11-05 14:03:27.12 +0000 UTC");
  EXPECT_EQ(FormatFileTime({1541426607, 0}), "2018-11-05 14:03:27 +0000 UTC");
}

TEST(CheckCreate, MakesMissingDirsAndFilesButKeepsExistingOnes) {
  TempDir dir;
  WriteFile(dir.Sub("template"), "template");
  ASSERT_OK(CheckCreateDir(dir.Sub("a/b/c")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Sub("a/b/c")));
  ASSERT_OK(CheckCreateFile(dir.Sub("a/file"), dir.Sub("template")));
  EXPECT_EQ(ReadFileOrEmpty(dir.Sub("a/file")), "template");
  WriteFile(dir.Sub("a/file"), "mine");
  // The content now differs from the template, so a second copy would be noticed.
  ASSERT_OK(CheckCreateFile(dir.Sub("a/file"), dir.Sub("template")));
  EXPECT_EQ(ReadFileOrEmpty(dir.Sub("a/file")), "mine");
  EXPECT_FALSE(CheckCreateFile(dir.Sub("b"), dir.Sub("no-template")).has_value());
  // "a/file" is a regular file, so no directory can be made below it.
  EXPECT_FALSE(CheckCreateDir(dir.Sub("a/file/sub")).has_value());
}

}  // namespace
}  // namespace vandrel::util
