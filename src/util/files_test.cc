/*
 * Tests the file helpers on small files written into a temporary directory. Hashes are compared
 * with fixed digests and with each other, so that streaming in pieces and reading a whole file
 * must agree. Type detection is likewise run by path and by buffer, and must give the same answer
 * or the same error.
 */
#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/testing.h"

namespace vandrel::util {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(GetFileHash, Sha256InLowerHex) {
  TempDir dir;
  WriteFile(dir.Sub("empty"), "");
  WriteFile(dir.Sub("abc"), "abc");
  EXPECT_EQ(*GetFileHash(dir.Sub("empty")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*GetFileHash(dir.Sub("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(GetFileHash(dir.Sub("missing")).has_value());
}

TEST(GetFileHash, StreamsFilesLargerThanOneBlock) {
  TempDir dir;
  // 3 MiB of 'a' spans several read blocks; the digest is that of the whole content.
  WriteFile(dir.Sub("big"), std::string(3 << 20, 'a'));
  EXPECT_EQ(*GetFileHash(dir.Sub("big")),
            "6f850bc94ae6f7de14297c01616c36d712d22864497b28a63b81d776b035e656");
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  TempDir dir;
  std::string big(3 << 20, 'a');
  WriteFile(dir.Sub("big"), big);
  // With empty content the loop never runs, so Finish follows Start directly. The big content is
  // 3,145,728 bytes: pieces of 1000 take 3146 updates, the last of 728 bytes, which substr
  // shortens by itself.
  struct Case {
    std::string content;
    size_t piece;
  } cases[] = {{"", 1}, {"abc", 3}, {"abc", 1}, {big, 1000}, {big, big.size()}};
  for (const auto& c : cases) {
    Sha256 hash = *Sha256::Start();
    for (size_t i = 0; i < c.content.size(); i += c.piece) {
      ASSERT_OK(hash.Update(std::string_view(c.content).substr(i, c.piece)));
    }
    WriteFile(dir.Sub("whole"), c.content);
    EXPECT_EQ(*hash.Finish(), *GetFileHash(dir.Sub("whole"))) << c.content.size() << "/" << c.piece;
  }
}

TEST(GetFileType, DetectsBySignature) {
  TempDir dir;
  WriteFile(dir.Sub("empty"), "");
  WriteFile(dir.Sub("text.png"), "just some words\n");
  // The names contradict the contents on purpose, so only the bytes can decide. The explicit
  // length of 16 (8 signature, 4 length and 4 type bytes) keeps the zero bytes, at which a plain C
  // string would stop.
  WriteFile(dir.Sub("png.txt"),
            std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(17, '\0'));
  WriteFile(dir.Sub("jpeg"),
            std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + std::string(64, '\0'));

  auto empty = GetFileType(dir.Sub("empty"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "empty buffer");
  EXPECT_FALSE(GetFileType(dir.Sub("missing")).has_value());
  EXPECT_EQ(*GetFileType(dir.Sub("text.png")), "");
  EXPECT_EQ(*GetFileType(dir.Sub("png.txt")), "image/png");
  EXPECT_EQ(*GetFileType(dir.Sub("jpeg")), "image/jpeg");
  // The leading bytes alone, as an upload keeps them, say the same.
  for (const char* name : {"empty", "text.png", "png.txt", "jpeg"}) {
    auto by_file = GetFileType(dir.Sub(name));
    // Errors are compared by their message, so the empty file is covered by the same check as the
    // recognised ones.
    auto by_bytes = GetBufferType(testing::ReadFileOrEmpty(dir.Sub(name)));
    EXPECT_EQ(by_file.has_value() ? *by_file : by_file.error().message,
              by_bytes.has_value() ? *by_bytes : by_bytes.error().message)
        << name;
  }
}

TEST(IsEmpty, CountsHiddenEntriesAndRefusesFiles) {
  TempDir dir;
  ::mkdir(dir.Sub("empty").c_str(), 0700);
  // The directory's sole entry is a dot file, which must still count as content.
  WriteFile(dir.Sub("hidden/.x"), "");
  WriteFile(dir.Sub("file"), "");
  EXPECT_TRUE(*IsEmpty(dir.Sub("empty")));
  EXPECT_FALSE(*IsEmpty(dir.Sub("hidden")));
  EXPECT_FALSE(IsEmpty(dir.Sub("file")).has_value());
  EXPECT_FALSE(IsEmpty(dir.Sub("missing")).has_value());
}

}  // namespace
}  // namespace vandrel::util
