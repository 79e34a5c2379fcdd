#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>

#include "preview/preview.h"
#include "testing/testing.h"
#include "util/files.h"

namespace vandrel::preview {
namespace {

using testing::TempDir;

// Writes a w × h picture in the format of `suffix` (".jpg" or ".png") to path.
void MakePicture(const std::string& path, int w, int h, const char* suffix) {
  VipsImage* black = nullptr;
  ASSERT_EQ(vips_black(&black, w, h, "bands", 3, nullptr), 0);
  VipsImage* grey = nullptr;
  ASSERT_EQ(vips_linear1(black, &grey, 1.0, 120.0, nullptr), 0);
  VipsImage* bytes = nullptr;
  ASSERT_EQ(vips_cast_uchar(grey, &bytes, nullptr), 0);
  std::string target = path + suffix;
  ASSERT_EQ(vips_image_write_to_file(bytes, target.c_str(), nullptr), 0);
  g_object_unref(bytes);
  g_object_unref(grey);
  g_object_unref(black);
  std::filesystem::rename(target, path);  // stored content files have no extension
}

std::pair<int, int> SizeOf(const std::string& path) {
  VipsImage* img = vips_image_new_from_file(path.c_str(), nullptr);
  EXPECT_NE(img, nullptr);
  if (img == nullptr) return {0, 0};
  std::pair<int, int> size{vips_image_get_width(img), vips_image_get_height(img)};
  g_object_unref(img);
  return size;
}

TEST(ThumbnailHeight, RoundsFromPointThreeUp) {
  EXPECT_EQ(ThumbnailHeight(1000, 750), 96);
  EXPECT_EQ(ThumbnailHeight(300, 100), 43);     // 42.67 + 0.7
  EXPECT_EQ(ThumbnailHeight(100, 100), 128);    // enlarged
  EXPECT_EQ(ThumbnailHeight(1280, 1283), 129);  // 128.3 + 0.7
  EXPECT_EQ(ThumbnailHeight(1280, 1282), 128);  // 128.2 + 0.7
  EXPECT_EQ(ThumbnailHeight(100000, 10), 1);    // never 0 pixels high
}

class ThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(VIPS_INIT("test"), 0); }
  TempDir dir_;
};

TEST_F(ThumbnailTest, ScalesToWidth128InTheSourcesFormat) {
  struct Case {
    int w, h;
    const char* suffix;
    const char* extension;
    std::string mime;
    int want_h;
  } cases[] = {
      {1000, 750, ".jpg", "jpg", "image/jpeg", 96}, {300, 100, ".png", "png", "image/png", 43},
      {100, 100, ".png", "PNG", "image/png", 128},  {6000, 4000, ".jpg", "JPEG", "image/jpeg", 86},
      {640, 480, ".png", "jpg", "image/png", 96},  // the content decides the format
  };
  for (const auto& c : cases) {
    std::string src = dir_.Sub("src"), dst = dir_.Sub("thumb");
    MakePicture(src, c.w, c.h, c.suffix);
    ASSERT_OK(Thumbnail(c.extension, src, dst));
    EXPECT_EQ(SizeOf(dst), std::make_pair(128, c.want_h)) << c.w << "x" << c.h;
    EXPECT_EQ(*util::GetFileType(dst), c.mime) << c.w << "x" << c.h;
    std::filesystem::remove(dst);
  }
}

TEST_F(ThumbnailTest, OtherFilesGetNoPreview) {
  testing::WriteFile(dir_.Sub("text"), "just words");
  testing::WriteFile(dir_.Sub("gif"), "GIF89a\x01\x00\x01\x00\x00\x00\x00;");
  MakePicture(dir_.Sub("png"), 10, 10, ".png");
  for (auto [ext, src] : {std::pair{"jpg", "text"}, {"png", "gif"}, {"gif", "png"}, {"", "png"}}) {
    ASSERT_OK(Thumbnail(ext, dir_.Sub(src), dir_.Sub("thumb")));
    EXPECT_FALSE(std::filesystem::exists(dir_.Sub("thumb"))) << ext << " " << src;
  }
}

TEST_F(ThumbnailTest, FailuresAreLoggedAndNothingIsWritten) {
  testing::WriteFile(dir_.Sub("empty"), "");
  testing::WriteFile(dir_.Sub("corrupt"),
                     std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + std::string(200, '\x17'));
  struct Case {
    const char* src;
    const char* line;
  } cases[] = {
      {"empty", "ERROR application: cannot get MIME type for '"},
      {"corrupt", "ERROR application: error while decoding of '"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    auto st = Thumbnail("jpg", dir_.Sub(c.src), dir_.Sub("thumb"));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(st.has_value()) << c.src;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(dir_.Sub("thumb")));
  }
}

}  // namespace
}  // namespace vandrel::preview
