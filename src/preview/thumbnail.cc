/*
 * Turns files, or picture bytes carried inside a document, into previews of one fixed width,
 * encoded as JPEG or PNG. For files the extension only decides whether to try; the type found in
 * the content then picks the decoder. Make runs the steps in order and records the current one
 * through a Stage pointer, so that its two callers can word a failure: MakeThumbnail puts it in
 * the returned message, while Thumbnail logs it. Content that gets no preview is a success with an
 * empty optional, not an error.
 */
#include <fmt/format.h>

#include <algorithm>
#include <optional>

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
  // Tried from the largest down, so the first hit wins. With a preview width of 128 the limits are
  // 2048, 1024 and 512: a width of 1000 gives 125, 250 and 500, so the factor is 2.
  for (int shrink : {8, 4, 2}) {
    if (width / shrink >= 2 * kThumbnailWidth) return shrink;
  }
  return 1;
}

// Failures of reading or writing files rather than of the content: they may pass later.
util::Error AsTransient(util::Error err) {
  err.code = util::Error::Code::kTransient;
  return err;
}

// Logs err under msg and hands it back unchanged, so a caller can log and return in one statement.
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
  // Must stay ahead of the resize, which needs the pixels; up to here the size is only what the
  // header claims.
  VANDREL_TRY(CheckDecodedSize(jpeg ? "image/jpeg" : "image/png", orig_w, orig_h));
  if (jpeg) {
    // image still owns the first handle. Without this, a second load that fails could leave that
    // same pointer to be handed to image again.
    loaded = nullptr;
    rc = vips_jpegload_source(source, &loaded, "shrink", JpegShrink(orig_w), "access",
                              VIPS_ACCESS_SEQUENTIAL, nullptr);
    image.reset(loaded);
    if (rc != 0) return VipsError();
  }
  // The height comes from the size before shrink-on-load, so the rounding of the shrink can't
  // shift it. The cap lowers the height alone; the width stays fixed.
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

// Expects the extension without its dot, in upper or lower case; an empty one is not found.
bool HasThumbnailExtension(std::string_view extension) {
  static constexpr std::string_view kExtensions[] = {"jpg",  "jpeg", "png",  "webp", "gif", "tif",
                                                     "tiff", "heic", "heif", "avif", "svg", "pdf",
                                                     "mp4",  "m4v",  "webm", "mov",  "mkv"};
  return std::ranges::find(kExtensions, util::ToLowerAscii(extension)) != std::end(kExtensions);
}

namespace {

// Where making a thumbnail failed: the line logged about the file, whose path goes for {}.
struct Stage {
  const char* log;
};
constexpr Stage kType{"cannot get MIME type for '{}'"};
constexpr Stage kOpen{"cannot open image file '{}'"};
constexpr Stage kDecode{"error while decoding of '{}'"};
constexpr Stage kEncode{"error while encoding '{}'"};

util::Result<std::optional<Rendering>> Make(const std::string& extension, int fd,
                                            const Stage*& stage) {
  // This return leaves stage null, so callers may read stage only after an error; it is set before
  // the first error return.
  if (!HasThumbnailExtension(extension)) return std::nullopt;
  stage = &kType;
  auto typed = util::GetDescriptorType(fd);
  if (!typed) return AsTransient(typed.error());
  const std::string& mime = *typed;
  bool jpeg = mime == "image/jpeg", png = mime == "image/png";
  bool video = IsVideoType(mime);
  // A known extension over unsupported content is no failure: plain text named "jpg" ends here
  // without a result.
  if (!jpeg && !png && !video && !IsPictureType(mime)) return std::nullopt;
  stage = &kDecode;
  if (!StartPictureLibrary()) return VipsError();

  util::Result<Picture> picture = util::Error("");
  if (video) {
    picture = VideoThumbnail(fd, mime);
  } else {
    stage = &kOpen;
    auto source = OpenSource(fd);
    // Marked transient, unlike decoding errors, which keep the code they came with.
    if (!source) return AsTransient(source.error());
    stage = &kDecode;
    picture =
        jpeg || png ? JpegPngThumbnail(source->get(), jpeg) : PictureThumbnail(source->get(), mime);
  }
  if (!picture) return picture.error();
  stage = &kEncode;
  VANDREL_ASSIGN_OR_RETURN(std::string encoded,
                           Encode(picture->image.get(), picture->encoding, picture->strip));
  return Rendering{std::move(encoded),
                   picture->encoding == Encoding::kJpeg ? "image/jpeg" : "image/png"};
}

}  // namespace

util::Result<std::optional<Rendering>> MakeThumbnail(const std::string& extension, int fd,
                                                     const std::string& name) {
  const Stage* stage = nullptr;
  auto made = Make(extension, fd, stage);
  if (!made) {
    // The code is carried over to the new message, so callers can still tell a picture that is too
    // large, or a transient failure, from the rest.
    return util::Error(
        fmt::format("{}: {}", fmt::format(fmt::runtime(stage->log), name), made.error().message),
        made.error().code);
  }
  return made;
}

util::Result<std::optional<Rendering>> CarriedThumbnail(std::string_view data,
                                                        const std::string& name) {
  // The signatures alone: the data never reaches a loader of another type.
  bool jpeg = data.starts_with("\xFF\xD8\xFF");
  bool png = data.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
  if (!jpeg && !png) return std::nullopt;
  auto failed = [&name](const Stage& stage, const util::Error& err) {
    return util::Error(
        fmt::format("{}: {}", fmt::format(fmt::runtime(stage.log), name), err.message), err.code);
  };
  if (!StartPictureLibrary()) return failed(kDecode, VipsError());
  // libvips reads data in place instead of copying it, so the bytes must stay valid until Encode
  // below is done.
  Source source(vips_source_new_from_memory(data.data(), data.size()));
  if (!source) return failed(kOpen, VipsError());
  auto picture = JpegPngThumbnail(source.get(), jpeg);
  if (!picture) return failed(kDecode, picture.error());
  // Passes true where JpegPngThumbnail sets strip to false; Make follows the picture's own setting
  // instead.
  auto encoded = Encode(picture->image.get(), picture->encoding, true);
  if (!encoded) return failed(kEncode, encoded.error());
  return Rendering{std::move(*encoded), jpeg ? "image/jpeg" : "image/png"};
}

util::Status Thumbnail(const std::string& extension, const std::string& src,
                       const std::string& dst) {
  // Make checks this too, but testing it first means a file with another extension is not even
  // opened.
  if (!HasThumbnailExtension(extension)) return util::Ok();
  auto fd = util::OpenForReading(src);
  if (!fd) return Fail(fmt::format(fmt::runtime(kType.log), src), AsTransient(fd.error()));
  const Stage* stage = nullptr;
  auto made = Make(extension, fd->get(), stage);
  if (!made) return Fail(fmt::format(fmt::runtime(stage->log), src), made.error());
  // dst is left untouched here, and the status is the same as for a written thumbnail.
  if (!*made) return util::Ok();
  // A thumbnail can be made again from its file; it need not wait for the disk.
  if (auto st = util::WriteFileAtomic(dst, (*made)->data, util::Durable::kNo); !st) {
    return Fail(fmt::format("cannot create thumbnail file '{}'", dst), AsTransient(st.error()));
  }
  return util::Ok();
}

}  // namespace vandrel::preview
