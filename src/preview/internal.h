// Shared by the preview package's files: libvips handles and the last steps of every thumbnail.
#pragma once

#include <vips/vips.h>

#include <memory>
#include <string>

#include "preview/preview.h"
#include "util/result.h"

namespace vandrel::preview {

// Thumbnails are never taller than this, whatever the picture's shape: a hostile file cannot
// make one of gigabytes.
inline constexpr int kMaxThumbnailHeight = 32 * kThumbnailWidth;

// The decoded size of a picture of width × height in `mime`, checked before any pixel is
// decoded: fails, naming the size, when the pixels its loader must hold exceed
// kMaxDecodedPixels. JPEGs shrink while they load; WebP, SVG and PDF are drawn at the size asked
// for; every other format decodes whole.
util::Status CheckDecodedSize(const std::string& mime, int64_t width, int64_t height);

struct Unref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
using Image = std::unique_ptr<VipsImage, Unref>;
using Source = std::unique_ptr<VipsSource, Unref>;

// The text of libvips' last error, taken off its buffer.
util::Error VipsError();

// A libvips source reading the file open at fd from its beginning, through a duplicate of the
// descriptor closed with the source.
util::Result<Source> OpenSource(int fd);

// The picture scaled to exactly width × height with Lanczos-2 and computed into memory.
util::Result<Image> ResizeExact(VipsImage* in, int width, int height);

// Encodes a picture: JPEG at quality 75, or PNG at the default compression; with `strip`
// without the source's metadata (EXIF, XMP, profiles).
enum class Encoding { kJpeg, kPng };
util::Result<std::string> Encode(VipsImage* in, Encoding encoding, bool strip);

// A decoded thumbnail and the format it is to be written in.
struct Picture {
  Image image;
  Encoding encoding = Encoding::kJpeg;
  // The metadata of HEIF, WebP and TIFF files is left out: libvips 8.14 reads an EXIF block of
  // theirs after it was freed when it writes it again. JPEG and PNG thumbnails keep theirs.
  bool strip = true;
};

// Loads the header of the picture in source with the loader of `mime` only; fails for a type
// no loader here takes, content the loader refuses, or a size CheckDecodedSize refuses.
util::Result<Image> LoadHeader(VipsSource* source, const std::string& mime);

// The thumbnail of a picture or PDF (not JPEG or PNG, which keep their own way) and of a
// video; `mime` is the content's type. Decoding failures come back as errors.
util::Result<Picture> PictureThumbnail(VipsSource* source, const std::string& mime);
util::Result<Picture> VideoThumbnail(int fd, const std::string& mime);

// Whether mime names a picture format of PictureThumbnail or a video of VideoThumbnail.
bool IsPictureType(const std::string& mime);
bool IsVideoType(const std::string& mime);

}  // namespace vandrel::preview
