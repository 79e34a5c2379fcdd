// A page showing the first lines of a text, for documents that carry no picture of their own:
// libvips draws the lines with Pango, wrapped at the page's width, and the page is cut below.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>

#include "preview/internal.h"
#include "preview/preview.h"

namespace vandrel::preview {
namespace {

constexpr int kMargin = 9;               // pixels of white around the lines
constexpr const char* kFont = "sans 6";  // at libvips' 72 dpi: lines about 8 pixels apart
constexpr double kPaper = 255, kInk = 45, kBorder = 170;
// No more is laid out than a page can show: long texts cost what a short one does.
constexpr int kMaxLines = 30;
constexpr size_t kMaxLineBytes = 240;

// The first lines of text as Pango markup: valid UTF-8, control characters as spaces, long lines
// cut on a character boundary, markup characters escaped.
std::string Markup(std::string_view text) {
  std::unique_ptr<gchar, void (*)(gpointer)> valid(
      g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())), g_free);
  std::string lines;
  int count = 0;
  size_t line_bytes = 0;
  for (const gchar* p = valid.get(); *p != '\0' && count < kMaxLines; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c == '\n') {
      lines += '\n';
      ++count;
      line_bytes = 0;
      continue;
    }
    if (line_bytes >= kMaxLineBytes) continue;
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029) c = ' ';
    char utf8[6];
    int n = g_unichar_to_utf8(c, utf8);
    lines.append(utf8, static_cast<size_t>(n));
    line_bytes += static_cast<size_t>(n);
  }
  std::unique_ptr<gchar, void (*)(gpointer)> escaped(
      g_markup_escape_text(lines.data(), static_cast<gssize>(lines.size())), g_free);
  return escaped.get();
}

bool Blank(std::string_view markup) {
  return std::ranges::all_of(markup, [](char c) { return c == ' ' || c == '\n'; });
}

util::Result<Image> Page(std::string_view text) {
  const int inner_w = kThumbnailWidth - 2 * kMargin, inner_h = kTextPageHeight - 2 * kMargin;
  Image page;
  std::string markup = Markup(text);
  if (Blank(markup)) {
    VipsImage* blank = nullptr;
    if (vips_black(&blank, kThumbnailWidth, kTextPageHeight, nullptr) != 0) return VipsError();
    page.reset(blank);
    VipsImage* white = nullptr;
    if (vips_linear1(page.get(), &white, 1.0, kPaper, nullptr) != 0) return VipsError();
    page.reset(white);
  } else {
    // Ink coverage, 0 to 255, one band, as wide as the widest line.
    VipsImage* drawn = nullptr;
    if (vips_text(&drawn, markup.c_str(), "font", kFont, "width", inner_w, "wrap",
                  VIPS_TEXT_WRAP_WORD_CHAR, nullptr) != 0) {
      return VipsError();
    }
    Image ink(drawn);
    int w = std::min(vips_image_get_width(ink.get()), inner_w);
    int h = std::min(vips_image_get_height(ink.get()), inner_h);
    VipsImage* cut = nullptr;
    if (vips_extract_area(ink.get(), &cut, 0, 0, w, h, nullptr) != 0) return VipsError();
    ink.reset(cut);
    VipsImage* grey = nullptr;
    if (vips_linear1(ink.get(), &grey, -(kPaper - kInk) / 255.0, kPaper, nullptr) != 0) {
      return VipsError();
    }
    page.reset(grey);
    double paper[] = {kPaper};
    VipsArrayDouble* background = vips_array_double_new(paper, 1);
    VipsImage* placed = nullptr;
    int rc = vips_embed(page.get(), &placed, kMargin, kMargin, kThumbnailWidth, kTextPageHeight,
                        "extend", VIPS_EXTEND_BACKGROUND, "background", background, nullptr);
    vips_area_unref(VIPS_AREA(background));
    if (rc != 0) return VipsError();
    page.reset(placed);
  }
  VipsImage* bytes = nullptr;
  if (vips_cast_uchar(page.get(), &bytes, nullptr) != 0) return VipsError();
  page.reset(bytes);
  // Drawing writes into the pixels: the page is computed into memory first.
  Image out(vips_image_copy_memory(page.get()));
  if (!out) return VipsError();
  if (vips_draw_rect1(out.get(), kBorder, 0, 0, kThumbnailWidth, kTextPageHeight, nullptr) != 0) {
    return VipsError();
  }
  return out;
}

}  // namespace

util::Result<Rendering> TextPageThumbnail(std::string_view text, const std::string& name) {
  auto failed = [&name](const util::Error& err) {
    return util::Error(fmt::format("cannot draw the text of '{}': {}", name, err.message));
  };
  if (!StartPictureLibrary()) return failed(VipsError());
  auto page = Page(text);
  if (!page) return failed(page.error());
  auto encoded = Encode(page->get(), Encoding::kPng, true);
  if (!encoded) return failed(encoded.error());
  return Rendering{std::move(*encoded), "image/png"};
}

}  // namespace vandrel::preview
