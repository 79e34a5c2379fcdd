// Previews of stored files: thumbnails of pictures, PDFs and videos, and large renderings of
// pictures that browsers cannot show. Every function is safe to call from several threads at
// once; each call holds at most one decoded picture in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vandrel::preview {

// Starts the picture library once per process; false when it cannot start. It sets environment
// variables, which no other thread may read meanwhile (a program being started does), so
// start-up calls it before any thread runs; every function below calls it too.
bool StartPictureLibrary();

// Width of every thumbnail in pixels.
inline constexpr int kThumbnailWidth = 128;

// Pictures whose loader would hold more pixels than this get no preview and no rendering: one
// file claiming 65535 × 65535 pixels would ask for 17 GB. A 200-megapixel panorama fits.
inline constexpr int64_t kMaxDecodedPixels = 250'000'000;

// The preview height for a picture of w × h scaled to 128 pixels wide: h × 128 / w + 0.7, cut
// towards zero, and at least 1.
int ThumbnailHeight(int w, int h);

// Whether a file with this extension (any case, without the dot) is looked at for a thumbnail:
// pictures (jpg, jpeg, png, webp, gif, tif, tiff, heic, heif, avif, svg), pdf and videos (mp4,
// m4v, webm, mov, mkv). The content then decides.
bool HasThumbnailExtension(std::string_view extension);

// Writes a preview of src, 128 pixels wide, to dst when `extension` passes
// HasThumbnailExtension and src's content is one of the previewed formats; otherwise does
// nothing and succeeds. JPEG and PNG content gives a thumbnail in its own format (JPEG at
// quality 75, PNG); the others give a JPEG, or a PNG where the picture has transparency. GIF
// and PDF show their first frame and page, a video a frame about a tenth into it. Failures
// are logged and returned (a picture too large to decode as a WARNING naming the file); dst is
// replaced whole or not at all. Every thumbnail is at most 4096 pixels high. Failures to read
// src or write dst carry the code kTransient; any other failure is the content's.
util::Status Thumbnail(const std::string& extension, const std::string& src,
                       const std::string& dst);

// An encoded picture and its MIME type.
struct Rendering {
  std::string data;
  std::string mime;  // "image/jpeg" or "image/png"
};

// The picture in the file open at fd (any picture or PDF format of Thumbnail; the page asks for
// it for TIFF, HEIC/HEIF and SVG, which browsers cannot show or must not run as documents) fitted
// into max_side × max_side pixels without enlarging it: a JPEG, or a PNG where it has
// transparency. Fails with the decoder's message for content that is no such picture. The
// functions that take a descriptor read it from its beginning and never open a path, so that a
// confined worker reads only what it was given; the same with a path opens it first.
util::Result<Rendering> Render(int fd, int max_side);
util::Result<Rendering> Render(const std::string& src, int max_side);

// A picture's pixels in grey, one byte each, rows `width` bytes apart.
struct GreyPicture {
  std::string pixels;
  int width = 0;
  int height = 0;
};

// The picture in the file open at fd (JPEG, PNG or a picture format of Thumbnail; not SVG or
// PDF) in grey on white, turned upright and fitted into max_side × max_side without enlarging,
// for OCR; nullopt for content that is no such picture. Fails as Render does.
util::Result<std::optional<GreyPicture>> Grey(int fd, int max_side);

// The thumbnail that Thumbnail writes, of the file open at fd, encoded; nullopt where Thumbnail
// writes nothing. Fails with the message Thumbnail logs, naming the file `name`, and logs
// nothing.
util::Result<std::optional<Rendering>> MakeThumbnail(const std::string& extension, int fd,
                                                     const std::string& name);

// The largest picture a document may carry for its thumbnail, in bytes; a larger one is
// refused before it is read whole.
inline constexpr size_t kMaxCarriedPictureBytes = size_t{16} << 20;

// The thumbnail of a JPEG or PNG picture held in memory (one a document carries for its
// preview), made as MakeThumbnail makes one of such a file, without its metadata; nullopt for
// data that is neither. Fails as MakeThumbnail does, naming the file `name`.
util::Result<std::optional<Rendering>> CarriedThumbnail(std::string_view data,
                                                        const std::string& name);

// Height of the page drawn for a text: a portrait sheet of A4's proportions.
inline constexpr int kTextPageHeight = 181;

// A thumbnail of a white page kThumbnailWidth × kTextPageHeight with a thin border, showing the
// first lines of the UTF-8 text in dark grey (a blank page for an empty text): a PNG. Fails,
// naming the file `name`, only where the picture library does.
util::Result<Rendering> TextPageThumbnail(std::string_view text, const std::string& name);

}  // namespace vandrel::preview
