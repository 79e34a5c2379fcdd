// Pictures read by OCR: decoded by the previews' loaders, in grey.
#include "extract/internal.h"
#include "preview/preview.h"

namespace vandrel::extract {
namespace {

// Longest side handed to OCR; text in a larger photo is large enough at this size, and a
// page of 300 dpi (3508 pixels high for A4) keeps all its detail.
constexpr int kMaxOcrSide = 4096;

// A picture's own resolution is seldom right; 300 dpi is what scans mostly have.
constexpr int kPictureDpi = 300;

}  // namespace

util::Result<bool> PictureText(int fd, const std::string& name,
                               const Options& options, Sink& sink) {
  auto grey = preview::Grey(fd, kMaxOcrSide);
  if (!grey) return ContentError(name, grey.error().message);
  if (!*grey) return false;
  const preview::GreyPicture& picture = **grey;
  VANDREL_ASSIGN_OR_RETURN(
      std::string text, Ocr(reinterpret_cast<const uint8_t*>(picture.pixels.data()), picture.width,
                            picture.height, picture.width, kPictureDpi, options));
  sink.MarkOcr();
  sink.Append(text);
  return true;
}

}  // namespace vandrel::extract
