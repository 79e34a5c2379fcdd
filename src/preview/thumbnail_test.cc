/*
 * Checks previews end to end: sample files are generated in a temporary folder, run through
 * Thumbnail or Render, and the results read back with libvips to compare size, type and, for some,
 * contrast and brightness. The fixture starts libvips and owns the folder; the height formula is
 * tested without it. The fixture's tests loop over cases that share the same paths, so a written
 * thumbnail is removed before the next case, which could otherwise pass on a stale file. Failing
 * and unsupported input must leave no thumbnail behind.
 */
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>
#include <functional>

#include "preview/preview.h"
#include "preview/samples.h"
#include "testing/testing.h"
#include "util/files.h"

namespace vandrel::preview {
namespace {

using testing::TempDir;

// Writes a w × h picture in the format of `suffix` (".jpg" or ".png") to path.
void MakePicture(const std::string& path, int w, int h, const char* suffix) {
  // The ASSERT macros return from this helper only, so after a failure here the calling test still
  // runs on.
  VipsImage* black = nullptr;
  ASSERT_EQ(vips_black(&black, w, h, "bands", 3, nullptr), 0);
  VipsImage* grey = nullptr;
  // Black times 1 plus 120 gives an even mid-grey in all three bands. The result has float pixels,
  // hence the cast to 8 bits below.
  ASSERT_EQ(vips_linear1(black, &grey, 1.0, 120.0, nullptr), 0);
  VipsImage* bytes = nullptr;
  ASSERT_EQ(vips_cast_uchar(grey, &bytes, nullptr), 0);
  // libvips picks the encoder from the file name's suffix, so the picture is saved with one and
  // renamed afterwards.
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
  // An unreadable file yields 0 × 0, which fails the caller's comparison as well instead of
  // crashing on a null image.
  if (img == nullptr) return {0, 0};
  std::pair<int, int> size{vips_image_get_width(img), vips_image_get_height(img)};
  g_object_unref(img);
  return size;
}

TEST(ThumbnailHeight, RoundsFromPointThreeUp) {
  // 750 × 128 / 1000 is exactly 96, and the added 0.7 is cut off again.
  EXPECT_EQ(ThumbnailHeight(1000, 750), 96);
  EXPECT_EQ(ThumbnailHeight(300, 100), 43);     // 42.67 + 0.7
  EXPECT_EQ(ThumbnailHeight(100, 100), 128);    // enlarged
  EXPECT_EQ(ThumbnailHeight(1280, 1283), 129);  // 128.3 + 0.7
  EXPECT_EQ(ThumbnailHeight(1280, 1282), 128);  // 128.2 + 0.7
  // 10 × 128 / 100000 is 0.0128; with 0.7 added it truncates to 0, and the lower bound lifts it to
  // 1.
  EXPECT_EQ(ThumbnailHeight(100000, 10), 1);    // never 0 pixels high
}

class ThumbnailTest : public ::testing::Test {
 protected:
  // The helpers call libvips directly, before the code under test has had a chance to start it.
  void SetUp() override { ASSERT_EQ(VIPS_INIT("test"), 0); }
  TempDir dir_;
};

// The widths also reach different JPEG shrink factors: 1000 is loaded at half size, 6000 at an
// eighth, since 6000 / 8 = 750 is still at least 256. Upper-case extensions must be accepted too.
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
  // The length is given because the literal holds zero bytes, at which a plain conversion to a
  // string would stop.
  testing::WriteFile(dir_.Sub("zip"), std::string("PK\x03\x04\x14\0\0\0\0\0", 10) + "archive");
  MakePicture(dir_.Sub("png"), 10, 10, ".png");
  // A known extension with other content, and a picture under an extension that is no picture's.
  for (auto [ext, src] :
       {std::pair{"jpg", "text"}, {"png", "zip"}, {"mp4", "zip"}, {"txt", "png"}, {"", "png"}}) {
    // Both ways of having no preview must report success: "jpg" over text is turned down by its
    // content, "txt" over a real PNG by its extension.
    ASSERT_OK(Thumbnail(ext, dir_.Sub(src), dir_.Sub("thumb")));
    EXPECT_FALSE(std::filesystem::exists(dir_.Sub("thumb"))) << ext << " " << src;
  }
}

TEST_F(ThumbnailTest, FailuresAreLoggedAndNothingIsWritten) {
  testing::WriteFile(dir_.Sub("empty"), "");
  testing::WriteFile(dir_.Sub("corrupt"),
                     std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + std::string(200, '\x17'));
  // The chunk length 0x34 is 52, the number of filler bytes appended, so the sizes agree and only
  // the picture data is bad.
  testing::WriteFile(dir_.Sub("corrupt-webp"),
                     std::string("RIFF\x40\0\0\0WEBPVP8 \x34\0\0\0", 20) + std::string(52, '\x17'));
  // The literal is split after \x18 because the f of "ftyp" is a hex digit and would be taken into
  // the escape. 0x18 is 24, the length of this whole first box.
  testing::WriteFile(dir_.Sub("corrupt-mp4"), std::string("\0\0\0\x18"
                                                          "ftypisom\0\0\x02\0isomiso2",
                                                          24) +
                                                  std::string(300, '\x17'));
  // The expected lines show how far each file gets: the empty one fails while its type is read,
  // the others are recognised by their first bytes and fail in decoding.
  struct Case {
    const char* src;
    const char* extension;
    const char* line;
  } cases[] = {
      {"empty", "jpg", "ERROR application: cannot get MIME type for '"},
      {"corrupt", "jpg", "ERROR application: error while decoding of '"},
      {"corrupt-webp", "webp", "ERROR application: error while decoding of '"},
      {"corrupt-mp4", "mp4", "ERROR application: error while decoding of '"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    auto st = Thumbnail(c.extension, dir_.Sub(c.src), dir_.Sub("thumb"));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(st.has_value()) << c.src;
    // Only the start of the line is searched for, as the temporary path and the error's own text
    // follow it.
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(dir_.Sub("thumb")));
  }
}

// Standard deviation and mean of all bands: a blank picture has no deviation, a black one a
// mean near 0.
std::pair<double, double> DeviationAndMean(const std::string& path) {
  VipsImage* img = vips_image_new_from_file(path.c_str(), nullptr);
  // Two zeros fail both limits in the caller, so an unreadable thumbnail can't pass as a good one.
  if (img == nullptr) return {0, 0};
  double deviation = 0, mean = 0;
  vips_deviate(img, &deviation, nullptr);
  vips_avg(img, &mean, nullptr);
  g_object_unref(img);
  return {deviation, mean};
}

TEST_F(ThumbnailTest, EveryPreviewedFormatGivesA128PixelWidePicture) {
  struct Case {
    const char* name;
    const char* extension;
    std::function<util::Status(const std::string&)> write;
    int want_h;
  } cases[] = {
      {"webp", "webp", [](auto& p) { return samples::WritePicture(p, 300, 200, "webp"); }, 86},
      {"gif", "GIF", [](auto& p) { return samples::WritePicture(p, 300, 200, "gif"); }, 86},
      {"tiff", "tif", [](auto& p) { return samples::WritePicture(p, 200, 300, "tif"); }, 192},
      {"heic", "heic", [](auto& p) { return samples::WritePicture(p, 320, 240, "heic"); }, 96},
      {"avif", "avif", [](auto& p) { return samples::WritePicture(p, 320, 240, "avif"); }, 96},
      {"svg", "svg", [](auto& p) { return samples::WriteSvg(p, 64, 48); }, 96},
      {"pdf, first page", "pdf",
       [](auto& p) { return samples::WritePdf(p, 595, 842, 3, 300, 200); }, 181},
      {"mp4", "mp4", [](auto& p) { return samples::WriteVideo(p, "mp4", 160, 120, 40, 10); }, 96},
      {"mov", "mov", [](auto& p) { return samples::WriteVideo(p, "mov", 160, 120, 40, 10); }, 96},
      {"webm", "webm", [](auto& p) { return samples::WriteVideo(p, "webm", 160, 90, 40, 10); }, 72},
      {"mkv", "mkv", [](auto& p) { return samples::WriteVideo(p, "mkv", 160, 120, 40, 10); }, 96},
      // The content decides: a WebP stored as "heic" is read as WebP.
      {"webp named heic", "heic",
       [](auto& p) { return samples::WritePicture(p, 300, 200, "webp"); }, 86},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = dir_.Sub("src"), dst = dir_.Sub("thumb");
    ASSERT_OK(c.write(src));
    ASSERT_OK(Thumbnail(c.extension, src, dst));
    EXPECT_EQ(SizeOf(dst), std::make_pair(128, c.want_h));
    auto mime = util::GetFileType(dst);
    ASSERT_OK(mime);
    // Which of the two formats a source is converted to is left open here; only something other
    // than JPEG or PNG fails.
    EXPECT_TRUE(*mime == "image/jpeg" || *mime == "image/png") << *mime;
    // Not blank, and for the videos not their black first frames.
    auto [deviation, mean] = DeviationAndMean(dst);
    // A single flat colour has a deviation of 0, and a black frame a mean near 0, so the two
    // limits catch different mistakes.
    EXPECT_GT(deviation, 10.0);
    EXPECT_GT(mean, 30.0);
    std::filesystem::remove(src);
    std::filesystem::remove(dst);
  }
}

// The box is 400 pixels on each side. The 800 × 600 photo is halved, the 200 × 100 one keeps its
// size, and the 40 × 80 drawing grows five times until its height reaches 400.
TEST_F(ThumbnailTest, RenderingFitsTheBoxAndGrowsOnlyVectorPictures) {
  struct Case {
    const char* name;
    std::function<util::Status(const std::string&)> write;
    std::pair<int, int> want;
    const char* mime;
  } cases[] = {
      {"heic",
       [](auto& p) { return samples::WritePicture(p, 800, 600, "heic"); },
       {400, 300},
       "image/jpeg"},
      {"small tiff",
       [](auto& p) { return samples::WritePicture(p, 200, 100, "tif"); },
       {200, 100},
       "image/jpeg"},
      {"svg", [](auto& p) { return samples::WriteSvg(p, 40, 80); }, {200, 400}, "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = dir_.Sub("src");
    ASSERT_OK(c.write(src));
    auto rendering = Render(src, 400);
    ASSERT_OK(rendering);
    EXPECT_EQ(rendering->mime, c.mime);
    testing::WriteFile(dir_.Sub("out"), rendering->data);
    EXPECT_EQ(SizeOf(dir_.Sub("out")), c.want);
  }
  testing::WriteFile(dir_.Sub("text"), "just words");
  // Unlike Thumbnail, which reports success without a file, Render returns an error for content it
  // can't show.
  EXPECT_FALSE(Render(dir_.Sub("text"), 400).has_value());
}

// A GIF of 35 bytes whose screen and one frame claim w × h pixels.
std::string ClaimingGif(uint16_t w, uint16_t h) {
  std::string gif = "GIF89a";
  // GIF stores its numbers with the low byte first: 300, or 0x012C, becomes 2C 01.
  auto le16 = [&](uint16_t v) {
    gif += static_cast<char>(v & 0xFF);
    gif += static_cast<char>(v >> 8);
  };
  le16(w);
  le16(h);
  gif += std::string("\x80\x00\x00", 3);  // a colour table of two entries
  gif += std::string("\x00\x00\x00\xff\xff\xff", 6);
  gif += '\x2c';
  le16(0);
  le16(0);
  le16(w);
  le16(h);
  gif += std::string("\x00\x02\x02\x4c\x01\x00\x3b", 7);  // LZW data, end, trailer
  return gif;
}

// Pictures that claim more pixels than can be decoded are refused from their header, before
// any pixel is held; extreme shapes get the one height cap of every format.
TEST_F(ThumbnailTest, PictureBombsAndExtremeShapes) {
  // 65535 is the largest side the format's 16-bit fields can hold. Its square, about 4.29 billion,
  // is beyond a signed 32-bit int, while 30000 squared, 900 million, still fits, so the limit is
  // tried on both sides of that border.
  std::string gif = ClaimingGif(65535, 65535);
  EXPECT_EQ(gif.size(), 35u);
  struct Bomb {
    const char* name;
    std::string content;
    const char* extension;
  } bombs[] = {
      {"gif 65535 x 65535", gif, "gif"},
      {"gif 30000 x 30000", ClaimingGif(30000, 30000), "gif"},
  };
  for (const auto& b : bombs) {
    SCOPED_TRACE(b.name);
    std::string src = dir_.Sub("bomb"), dst = dir_.Sub("bomb.thumb");
    testing::WriteFile(src, b.content);
    auto made = Thumbnail(b.extension, src, dst);
    ASSERT_FALSE(made.has_value());
    // The code matters, not just the failure: it must come through every layer unchanged, as it
    // also decides whether Fail logs a warning or an error.
    EXPECT_TRUE(made.error().is(util::Error::Code::kTooLarge)) << made.error().message;
    EXPECT_FALSE(std::filesystem::exists(dst));
    auto rendering = Render(src, 2048);
    ASSERT_FALSE(rendering.has_value());
    EXPECT_TRUE(rendering.error().is(util::Error::Code::kTooLarge));
  }

  // The tall shapes would become 3,200,000 and 3,840,000 pixels high and must stop at 4096; the
  // wide one works out below 1 and must still be 1 pixel high. All three have few enough pixels to
  // be decoded.
  struct Shape {
    int w, h;
    const char* suffix;
  } shapes[] = {{4, 100000, ".png"}, {2, 60000, ".jpg"}, {100000, 4, ".png"}};
  for (const auto& c : shapes) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + c.suffix);
    std::string src = dir_.Sub("shape"), dst = dir_.Sub("shape.thumb");
    MakePicture(src, c.w, c.h, c.suffix);
    // Adding 1 to the pointer skips the dot, as Thumbnail takes the bare extension.
    ASSERT_OK(Thumbnail(c.suffix + 1, src, dst));
    EXPECT_EQ(SizeOf(dst), std::make_pair(128, std::min(ThumbnailHeight(c.w, c.h), 4096)));
    std::filesystem::remove(dst);
  }
}

}  // namespace
}  // namespace vandrel::preview
