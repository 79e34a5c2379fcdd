// Pictures and PDFs through libvips' own loaders, reduced while they load where the format
// allows it (WebP, SVG and PDF render at the size asked for; pyramidal TIFFs pick a level).
#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "preview/internal.h"
#include "util/fs.h"
#include "util/files.h"

namespace vandrel::preview {
namespace {

using Loader = int (*)(VipsSource*, VipsImage**, ...);

struct Format {
  std::string_view mime;
  Loader loader;
};

// The loader is chosen by the content's type alone, never by libvips' guessing.
constexpr Format kFormats[] = {
    {"image/jpeg", vips_jpegload_source},   {"image/png", vips_pngload_source},
    {"image/webp", vips_webpload_source},   {"image/gif", vips_gifload_source},
    {"image/avif", vips_heifload_source},   {"image/tiff", vips_tiffload_source},
    {"image/heic", vips_heifload_source},   {"image/heif", vips_heifload_source},
    {"image/svg+xml", vips_svgload_source}, {"application/pdf", vips_pdfload_source},
};

const Format* FindFormat(std::string_view mime) {
  for (const auto& f : kFormats) {
    if (f.mime == mime) return &f;
  }
  return nullptr;
}

// A white page under a PDF's transparent background; other pictures keep their transparency
// in a PNG.
util::Result<Picture> Finish(Image image, bool pdf) {
  if (!vips_image_hasalpha(image.get())) return Picture{std::move(image), Encoding::kJpeg};
  if (!pdf) return Picture{std::move(image), Encoding::kPng};
  double white[] = {255.0, 255.0, 255.0};
  VipsArrayDouble* background = vips_array_double_new(white, 3);
  VipsImage* flat = nullptr;
  int rc = vips_flatten(image.get(), &flat, "background", background, nullptr);
  vips_area_unref(VIPS_AREA(background));
  Image out(flat);
  if (rc != 0) return VipsError();
  return Picture{std::move(out), Encoding::kJpeg};
}

// The picture in source fitted into width × height, reduced while it loads where the loader
// can; `size` says whether it may also grow.
util::Result<Image> Reduced(VipsSource* source, int width, int height, VipsSize size) {
  VipsImage* out = nullptr;
  int rc = vips_thumbnail_source(source, &out, width, "height", height, "size", size, nullptr);
  Image image(out);
  if (rc != 0) return VipsError();
  return image;
}

}  // namespace

bool IsPictureType(const std::string& mime) {
  return mime != "image/jpeg" && mime != "image/png" && FindFormat(mime) != nullptr;
}

util::Status CheckDecodedSize(const std::string& mime, int64_t width, int64_t height) {
  if (mime == "image/webp" || mime == "image/svg+xml" || mime == "application/pdf") {
    return util::Ok();
  }
  // The largest shrink-on-load of a JPEG divides each side by 8.
  int64_t shrink = mime == "image/jpeg" ? 8 : 1;
  int64_t decoded = ((width + shrink - 1) / shrink) * ((height + shrink - 1) / shrink);
  if (width <= 0 || height <= 0 || decoded > kMaxDecodedPixels) {
    return util::Error(
        fmt::format("picture of {} × {} pixels is too large to decode", width, height),
        util::Error::Code::kTooLarge);
  }
  return util::Ok();
}

util::Result<Image> LoadHeader(VipsSource* source, const std::string& mime) {
  const Format* format = FindFormat(mime);
  if (format == nullptr) return util::Error("not a picture: " + mime);
  VipsImage* out = nullptr;
  int rc = format->loader(source, &out, nullptr);
  Image image(out);
  if (rc != 0) return VipsError();
  VANDREL_TRY(CheckDecodedSize(mime, vips_image_get_width(image.get()),
                               vips_image_get_height(image.get())));
  return image;
}

util::Result<Picture> PictureThumbnail(VipsSource* source, const std::string& mime) {
  int width = 0, height = 0;
  {
    VANDREL_ASSIGN_OR_RETURN(Image header, LoadHeader(source, mime));
    width = vips_image_get_width(header.get());
    height = vips_image_get_height(header.get());
    if (vips_image_get_orientation_swap(header.get())) std::swap(width, height);
  }
  int thumb_h = std::min(ThumbnailHeight(width, height), kMaxThumbnailHeight);
  // Reduced to twice the thumbnail while loading, then to its exact size with Lanczos-2, as
  // JPEGs are.
  VANDREL_ASSIGN_OR_RETURN(Image reduced,
                           Reduced(source, 2 * kThumbnailWidth, 2 * thumb_h, VIPS_SIZE_BOTH));
  VANDREL_ASSIGN_OR_RETURN(Image out, ResizeExact(reduced.get(), kThumbnailWidth, thumb_h));
  return Finish(std::move(out), mime == "application/pdf");
}

util::Result<Rendering> Render(const std::string& src, int max_side) {
  VANDREL_ASSIGN_OR_RETURN(util::Fd fd, util::OpenForReading(src));
  return Render(fd.get(), max_side);
}

util::Result<Rendering> Render(int fd, int max_side) {
  if (!StartPictureLibrary()) return VipsError();
  VANDREL_ASSIGN_OR_RETURN(std::string mime, util::GetDescriptorType(fd));
  VANDREL_ASSIGN_OR_RETURN(Source source, OpenSource(fd));
  VANDREL_TRY(LoadHeader(source.get(), mime));
  // Vector pictures are drawn at the size asked for; others are never enlarged.
  VipsSize size = mime == "image/svg+xml" ? VIPS_SIZE_BOTH : VIPS_SIZE_DOWN;
  VANDREL_ASSIGN_OR_RETURN(Image reduced, Reduced(source.get(), max_side, max_side, size));
  Image computed(vips_image_copy_memory(reduced.get()));
  if (!computed) return VipsError();
  VANDREL_ASSIGN_OR_RETURN(Picture picture, Finish(std::move(computed), mime == "application/pdf"));
  VANDREL_ASSIGN_OR_RETURN(std::string data, Encode(picture.image.get(), picture.encoding, true));
  return Rendering{std::move(data),
                   picture.encoding == Encoding::kJpeg ? "image/jpeg" : "image/png"};
}

util::Result<std::optional<GreyPicture>> Grey(int fd, int max_side) {
  if (!StartPictureLibrary()) return VipsError();
  VANDREL_ASSIGN_OR_RETURN(std::string mime, util::GetDescriptorType(fd));
  if (FindFormat(mime) == nullptr || mime == "image/svg+xml" || mime == "application/pdf") {
    return std::optional<GreyPicture>();
  }
  VANDREL_ASSIGN_OR_RETURN(Source source, OpenSource(fd));
  { VANDREL_ASSIGN_OR_RETURN(Image header, LoadHeader(source.get(), mime)); }
  VANDREL_ASSIGN_OR_RETURN(Image image, Reduced(source.get(), max_side, max_side, VIPS_SIZE_DOWN));
  // Transparency over white, as a page would show it.
  if (vips_image_hasalpha(image.get())) {
    double white = 255.0;
    VipsArrayDouble* background = vips_array_double_new(&white, 1);
    VipsImage* flat = nullptr;
    int rc = vips_flatten(image.get(), &flat, "background", background, nullptr);
    vips_area_unref(VIPS_AREA(background));
    if (rc != 0) return VipsError();
    image.reset(flat);
  }
  VipsImage* grey = nullptr;
  if (vips_colourspace(image.get(), &grey, VIPS_INTERPRETATION_B_W, nullptr) != 0) {
    return VipsError();
  }
  Image grey_image(grey);
  VipsImage* bytes = nullptr;
  if (vips_cast_uchar(grey_image.get(), &bytes, nullptr) != 0) return VipsError();
  Image byte_image(bytes);
  size_t size = 0;
  void* memory = vips_image_write_to_memory(byte_image.get(), &size);
  if (memory == nullptr) return VipsError();
  GreyPicture out;
  out.width = vips_image_get_width(byte_image.get());
  out.height = vips_image_get_height(byte_image.get());
  out.pixels.assign(static_cast<const char*>(memory), size);
  g_free(memory);
  if (vips_image_get_bands(byte_image.get()) != 1 ||
      out.pixels.size() != static_cast<size_t>(out.width) * static_cast<size_t>(out.height)) {
    return util::Error("unexpected grey picture layout");
  }
  return std::optional<GreyPicture>(std::move(out));
}

}  // namespace vandrel::preview
