#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <vips/vips.h>

#include <mutex>

#include "preview/preview.h"
#include "util/files.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace vandrel::preview {
namespace {

constexpr int kWidth = 128;

// libvips keeps state per process; its operation cache would hold images and files open.
bool VipsReady() {
  static const bool ready = [] {
    if (VIPS_INIT("vandrel") != 0) return false;
    vips_cache_set_max(0);
    return true;
  }();
  return ready;
}

util::Error VipsError() {
  char* text = vips_error_buffer_copy();
  std::string msg = text != nullptr ? text : "";
  g_free(text);
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  return util::Error(msg.empty() ? "image processing failed" : msg);
}

struct Unref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
using Image = std::unique_ptr<VipsImage, Unref>;
using Source = std::unique_ptr<VipsSource, Unref>;

// Largest JPEG shrink-on-load factor that keeps at least twice the preview's width.
int JpegShrink(int width) {
  for (int shrink : {8, 4, 2}) {
    if (width / shrink >= 2 * kWidth) return shrink;
  }
  return 1;
}

util::Error Fail(const std::string& msg, const util::Error& err) {
  util::LogError("application", msg, err);
  return err;
}

}  // namespace

int ThumbnailHeight(int w, int h) {
  int height = static_cast<int>(static_cast<double>(h) * kWidth / w + 0.7);
  return height < 1 ? 1 : height;
}

util::Status Thumbnail(const std::string& extension, const std::string& src,
                       const std::string& dst) {
  static const std::vector<std::string> kExtensions = {"jpg", "jpeg", "png"};
  if (!util::StringInSlice(util::ToLowerAscii(extension), kExtensions)) return util::Ok();
  auto mime = util::GetFileType(src);
  if (!mime) return Fail(fmt::format("cannot get MIME type for '{}'", src), mime.error());
  bool jpeg = *mime == "image/jpeg";
  if (!jpeg && *mime != "image/png") return util::Ok();
  if (!VipsReady()) return Fail(fmt::format("error while decoding of '{}'", src), VipsError());

  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Fail(fmt::format("cannot open image file '{}'", src), util::ErrnoError("open " + src));
  // The source reads from our descriptor and is closed with it on every path.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  Source source(vips_source_new_from_descriptor(fd));
  if (!source) return Fail(fmt::format("cannot open image file '{}'", src), VipsError());

  // The header alone gives the size; the pixels are decoded once, reduced where possible.
  VipsImage* loaded = nullptr;
  int rc =
      jpeg ? vips_jpegload_source(source.get(), &loaded, nullptr)
           : vips_pngload_source(source.get(), &loaded, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  Image image(loaded);
  if (rc != 0) return Fail(fmt::format("error while decoding of '{}'", src), VipsError());
  int orig_w = vips_image_get_width(image.get());
  int orig_h = vips_image_get_height(image.get());
  if (jpeg) {
    int shrink = JpegShrink(orig_w);
    loaded = nullptr;
    rc = vips_jpegload_source(source.get(), &loaded, "shrink", shrink, "access",
                              VIPS_ACCESS_SEQUENTIAL, nullptr);
    image.reset(loaded);
    if (rc != 0) return Fail(fmt::format("error while decoding of '{}'", src), VipsError());
  }
  int height = ThumbnailHeight(orig_w, orig_h);
  double hscale = static_cast<double>(kWidth) / vips_image_get_width(image.get());
  double vscale = static_cast<double>(height) / vips_image_get_height(image.get());
  VipsImage* resized = nullptr;
  rc = vips_resize(image.get(), &resized, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS2,
                   nullptr);
  Image scaled(resized);
  if (rc != 0) return Fail(fmt::format("error while decoding of '{}'", src), VipsError());
  // Running the pipeline here keeps decoding failures apart from encoding ones.
  Image out(vips_image_copy_memory(scaled.get()));
  if (!out) return Fail(fmt::format("error while decoding of '{}'", src), VipsError());

  void* buf = nullptr;
  size_t len = 0;
  rc = jpeg ? vips_jpegsave_buffer(out.get(), &buf, &len, "Q", 75, nullptr)
            : vips_pngsave_buffer(out.get(), &buf, &len, nullptr);
  std::unique_ptr<void, void (*)(void*)> encoded(buf, g_free);
  if (rc != 0) return Fail(fmt::format("error while encoding '{}'", src), VipsError());
  if (auto st = util::WriteFileAtomic(dst, {static_cast<const char*>(buf), len}); !st) {
    return Fail(fmt::format("cannot create thumbnail file '{}'", dst), st.error());
  }
  return util::Ok();
}

}  // namespace vandrel::preview
