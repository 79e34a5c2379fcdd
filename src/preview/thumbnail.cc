#include <fmt/format.h>

#include <algorithm>

#include "preview/internal.h"
#include "preview/preview.h"
#include "util/files.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace vandrel::preview {
namespace {

// Largest JPEG shrink-on-load factor that keeps at least twice the preview's width.
int JpegShrink(int width) {
  for (int shrink : {8, 4, 2}) {
    if (width / shrink >= 2 * kThumbnailWidth) return shrink;
  }
  return 1;
}

// Failures of reading or writing files rather than of the content: they may pass later.
util::Error AsIo(util::Error err) {
  err.code = util::Error::Code::kIo;
  return err;
}

util::Error Fail(const std::string& msg, const util::Error& err) {
  // A picture refused for its size is no fault of the program, and the file is named.
  if (err.is(util::Error::Code::kTooLarge)) {
    util::LogWarning("application", msg, err);
  } else {
    util::LogError("application", msg, err);
  }
  return err;
}

// A JPEG or PNG keeps its format; the header alone gives the size, and the pixels are decoded
// once, reduced where possible.
util::Result<Picture> JpegPngThumbnail(VipsSource* source, bool jpeg) {
  VipsImage* loaded = nullptr;
  int rc = jpeg ? vips_jpegload_source(source, &loaded, nullptr)
                : vips_pngload_source(source, &loaded, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  Image image(loaded);
  if (rc != 0) return VipsError();
  int orig_w = vips_image_get_width(image.get());
  int orig_h = vips_image_get_height(image.get());
  VANDREL_TRY(CheckDecodedSize(jpeg ? "image/jpeg" : "image/png", orig_w, orig_h));
  if (jpeg) {
    loaded = nullptr;
    rc = vips_jpegload_source(source, &loaded, "shrink", JpegShrink(orig_w), "access",
                              VIPS_ACCESS_SEQUENTIAL, nullptr);
    image.reset(loaded);
    if (rc != 0) return VipsError();
  }
  VANDREL_ASSIGN_OR_RETURN(
      Image out, ResizeExact(image.get(), kThumbnailWidth,
                             std::min(ThumbnailHeight(orig_w, orig_h), kMaxThumbnailHeight)));
  return Picture{std::move(out), jpeg ? Encoding::kJpeg : Encoding::kPng, false};
}

}  // namespace

int ThumbnailHeight(int w, int h) {
  int height = static_cast<int>(static_cast<double>(h) * kThumbnailWidth / w + 0.7);
  return height < 1 ? 1 : height;
}

bool HasThumbnailExtension(std::string_view extension) {
  static constexpr std::string_view kExtensions[] = {"jpg",  "jpeg", "png",  "webp", "gif", "tif",
                                                     "tiff", "heic", "heif", "avif", "svg", "pdf",
                                                     "mp4",  "m4v",  "webm", "mov",  "mkv"};
  return std::ranges::find(kExtensions, util::ToLowerAscii(extension)) != std::end(kExtensions);
}

util::Status Thumbnail(const std::string& extension, const std::string& src,
                       const std::string& dst) {
  if (!HasThumbnailExtension(extension)) return util::Ok();
  auto mime = util::GetFileType(src);
  if (!mime) {
    return Fail(fmt::format("cannot get MIME type for '{}'", src), AsIo(mime.error()));
  }
  bool jpeg = *mime == "image/jpeg", png = *mime == "image/png";
  bool video = IsVideoType(*mime);
  if (!jpeg && !png && !video && !IsPictureType(*mime)) return util::Ok();
  if (!Ready()) return Fail(fmt::format("error while decoding of '{}'", src), VipsError());

  util::Result<Picture> picture = util::Error("");
  if (video) {
    picture = VideoThumbnail(src, *mime);
  } else {
    auto source = OpenSource(src);
    if (!source) {
      return Fail(fmt::format("cannot open image file '{}'", src), AsIo(source.error()));
    }
    picture = jpeg || png ? JpegPngThumbnail(source->get(), jpeg)
                          : PictureThumbnail(source->get(), *mime);
  }
  if (!picture) return Fail(fmt::format("error while decoding of '{}'", src), picture.error());
  auto encoded = Encode(picture->image.get(), picture->encoding, picture->strip);
  if (!encoded) return Fail(fmt::format("error while encoding '{}'", src), encoded.error());
  // A thumbnail can be made again from its file; it need not wait for the disk.
  if (auto st = util::WriteFileAtomic(dst, *encoded, util::Durable::kNo); !st) {
    return Fail(fmt::format("cannot create thumbnail file '{}'", dst), AsIo(st.error()));
  }
  return util::Ok();
}

}  // namespace vandrel::preview
