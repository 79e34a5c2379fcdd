// PDFs through poppler: the text layer of every page; a scan (a page with pictures and no text,
// or pictures over half of it and a mere stamp of text) is drawn at 300 dpi and read by OCR too,
// until OCR's time for the file is spent. A page that cannot be drawn or read by OCR is skipped:
// the other pages' text is kept.
#include <cairo.h>
#include <fmt/format.h>
#include <poppler.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "extract/internal.h"

namespace vandrel::extract {
namespace {

constexpr double kOcrDpi = 300;
// A page drawn for OCR holds at most this many pixels (A4 at 300 dpi is 8.7 million): a page
// claiming the size of a wall is drawn at a lower resolution.
constexpr double kMaxPagePixels = 36e6;
// The longest side cairo draws.
constexpr double kMaxPageSide = 32767;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
struct ObjectFree {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// A page whose text layer holds fewer characters than this (a stamp, a page number) and
// whose pictures cover half of it or more is a scan: it is read by OCR too.
constexpr size_t kStampCharacters = 100;

size_t Visible(const char* text) {
  size_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\r' && *p != '\t' && *p != '\f') ++n;
  }
  return n;
}

// The share of the page its pictures cover (overlaps counted twice), 0 without pictures.
double PictureCover(PopplerPage* page) {
  double width = 0, height = 0;
  poppler_page_get_size(page, &width, &height);
  GList* images = poppler_page_get_image_mapping(page);
  double area = 0;
  for (GList* l = images; l != nullptr; l = l->next) {
    const auto* image = static_cast<const PopplerImageMapping*>(l->data);
    area += std::abs((image->area.x2 - image->area.x1) * (image->area.y2 - image->area.y1));
  }
  poppler_page_free_image_mapping(images);
  return width > 0 && height > 0 ? area / (width * height) : 0;
}

// The page drawn on white at OCR's resolution and read.
util::Result<std::string> OcrPage(PopplerPage* page, const Options& options) {
  double width_pt = 0, height_pt = 0;
  poppler_page_get_size(page, &width_pt, &height_pt);
  double scale = kOcrDpi / 72.0;
  double pixels = width_pt * scale * height_pt * scale;
  if (pixels > kMaxPagePixels) scale *= std::sqrt(kMaxPagePixels / pixels);
  // Checked as doubles: a page far longer than wide would overflow an int (NaN fails too).
  double width_px = std::round(width_pt * scale), height_px = std::round(height_pt * scale);
  if (!(width_px <= kMaxPageSide && height_px <= kMaxPageSide)) {
    return util::Error(fmt::format(
        "cannot draw the page for OCR: {:.0f} × {:.0f} pt is {:.0f} × {:.0f} pixels at {:.0f} dpi, "
        "more than {:.0f} on a side",
        width_pt, height_pt, width_px, height_px, 72.0 * scale, kMaxPageSide));
  }
  int width = std::max(1, static_cast<int>(width_px));
  int height = std::max(1, static_cast<int>(height_px));
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return util::Error(fmt::format("cannot draw the page for OCR: {}",
                                   cairo_status_to_string(cairo_surface_status(surface.get()))));
  }
  {
    std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surface.get()));
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    cairo_scale(cr.get(), scale, scale);
    poppler_page_render(page, cr.get());
  }
  cairo_surface_flush(surface.get());
  // Grey from the drawn RGB, with the weights of luma.
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  int stride = cairo_image_surface_get_stride(surface.get());
  std::string grey(static_cast<size_t>(width) * static_cast<size_t>(height), '\0');
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    char* out = grey.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
    for (int x = 0; x < width; ++x) {
      uint32_t px = row[x];
      uint32_t r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
      out[x] = static_cast<char>((r * 299 + g * 587 + b * 114 + 500) / 1000);
    }
  }
  surface.reset();
  return Ocr(reinterpret_cast<const uint8_t*>(grey.data()), width, height, width,
             static_cast<int>(std::lround(72.0 * scale)), options);
}

}  // namespace

util::Result<bool> PdfText(int fd, const std::string& name, const Options& options, Sink& sink) {
  // A file named .pdf that holds no PDF is no document of ours; poppler itself accepts a
  // header anywhere in the first kilobyte.
  VANDREL_ASSIGN_OR_RETURN(Head head, ReadHead(fd, 1024));
  if (head.data.find("%PDF-") == std::string::npos) return false;

  // poppler takes the duplicate on every path and closes it with the document.
  VANDREL_ASSIGN_OR_RETURN(util::Fd input, Rewound(fd));
  GError* raw_error = nullptr;
  std::unique_ptr<PopplerDocument, ObjectFree> doc(
      poppler_document_new_from_fd(input.Release(), nullptr, &raw_error));
  if (!doc) {
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (error && error->domain == POPPLER_ERROR && error->code == POPPLER_ERROR_ENCRYPTED) {
      return ContentError(name, "the PDF is protected by a password");
    }
    return ContentError(name, error ? error->message : "not a readable PDF");
  }
  auto ocr_until = std::chrono::steady_clock::now() + options.ocr_time;
  // Why OCR could not start, once it could not: no later page is drawn for it.
  std::optional<std::string> no_ocr;
  int pages = poppler_document_get_n_pages(doc.get());
  for (int i = 0; i < pages && !sink.full(); ++i) {
    if (i > 0) sink.PageStart();
    std::unique_ptr<PopplerPage, ObjectFree> page(poppler_document_get_page(doc.get(), i));
    if (!page) continue;
    std::unique_ptr<char, GFree> text(poppler_page_get_text(page.get()));
    size_t visible = text ? Visible(text.get()) : 0;
    if (visible > 0) {
      sink.Append(text.get());
      sink.Break();
    }
    bool scan = visible == 0 ? PictureCover(page.get()) > 0
                             : visible < kStampCharacters && PictureCover(page.get()) >= 0.5;
    if (scan) {
      if (std::chrono::steady_clock::now() >= ocr_until) {
        // The rest of a long scan is not read; the text so far is kept.
        sink.MarkTruncated();
        continue;
      }
      if (no_ocr) {
        sink.Skip(i + 1, *no_ocr);
      } else if (auto read = OcrPage(page.get(), options); read) {
        sink.MarkOcr();
        sink.Append(*read);
      } else {
        if (read.error().is(util::Error::Code::kNotFound)) no_ocr = read.error().message;
        sink.Skip(i + 1, read.error().message);
      }
    }
    sink.Break();
  }
  return true;
}

}  // namespace vandrel::extract
