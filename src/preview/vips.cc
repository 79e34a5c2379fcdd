// libvips' start, errors and the last steps every thumbnail shares.
#include <fcntl.h>
#include <unistd.h>

#include "preview/internal.h"
#include "util/fs.h"

namespace vandrel::preview {

bool StartPictureLibrary() {
  static const bool ready = [] {
    if (VIPS_INIT("vandrel") != 0) return false;
    // The operation cache would hold pictures and files open.
    vips_cache_set_max(0);
    // Only the loaders of the previewed formats ever see a stored file; ImageMagick's and the
    // other loaders libvips carries stay shut, whatever a file looks like.
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* loader : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadWebp",
                               "VipsForeignLoadNsgif", "VipsForeignLoadTiff", "VipsForeignLoadHeif",
                               "VipsForeignLoadSvg", "VipsForeignLoadPdf"}) {
      vips_operation_block_set(loader, FALSE);
    }
    // Its warnings (profiles it ignores in HEIF files) say nothing a user could act on.
    g_log_set_handler(
        "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
        nullptr);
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

util::Result<Source> OpenSource(int fd) {
  // The duplicate the source takes shares the position, which an earlier reader moved.
  if (::lseek(fd, 0, SEEK_SET) != 0) return util::ErrnoError("seek the file");
  Source source(vips_source_new_from_descriptor(fd));
  if (!source) return VipsError();
  return source;
}

util::Result<Image> ResizeExact(VipsImage* in, int width, int height) {
  double hscale = static_cast<double>(width) / vips_image_get_width(in);
  double vscale = static_cast<double>(height) / vips_image_get_height(in);
  VipsImage* resized = nullptr;
  int rc =
      vips_resize(in, &resized, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS2, nullptr);
  Image scaled(resized);
  if (rc != 0) return VipsError();
  // Running the pipeline here keeps decoding failures apart from encoding ones.
  Image out(vips_image_copy_memory(scaled.get()));
  if (!out) return VipsError();
  return out;
}

util::Result<std::string> Encode(VipsImage* in, Encoding encoding, bool strip) {
  void* buf = nullptr;
  size_t len = 0;
  int rc = encoding == Encoding::kJpeg
               ? vips_jpegsave_buffer(in, &buf, &len, "Q", 75, "strip", strip, nullptr)
               : vips_pngsave_buffer(in, &buf, &len, "strip", strip, nullptr);
  std::unique_ptr<void, void (*)(void*)> encoded(buf, g_free);
  if (rc != 0) return VipsError();
  return std::string(static_cast<const char*>(buf), len);
}

}  // namespace vandrel::preview
