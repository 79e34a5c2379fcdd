/*
 * Writes sample documents to a given path, with the caller's text placed where a reader of that
 * format finds it. The PDF writers open a cairo surface on the file, draw through a context that
 * lives in an inner scope, then finish the surface and return its status. Scan turns lines into a
 * bitmap that the picture writers place on a page or save as it is. The office and e-book writers
 * build XML from escaped text and pass it to WriteZip. No state outlives a call, and a failed call
 * may leave a partial file at the path.
 */
#include "extract/samples.h"

#include <archive.h>
#include <archive_entry.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>

extern char** environ;

namespace vandrel::extract::samples {
namespace {

// 210 mm / 25.4 * 72 is 595.3 and 297 mm gives 841.9, both rounded. They are doubles so that
// dividing by a pixel count keeps its fraction.
constexpr double kA4Width = 595, kA4Height = 842;  // points

// Destroying drops one reference and reports nothing, so a writer has to finish and check its
// surface before this runs.
struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Cairo = std::unique_ptr<cairo_t, CairoFree>;

// Sizes are in the context's current units: pixels in Scan, points on a PDF page. Nothing wraps or
// starts a new page here: at size 10 and margin 50 the baselines are 60, 76, 92 and so on, and the
// 49th, at 828, is the last on an A4 page.
void DrawLines(cairo_t* cr, const std::vector<std::string>& lines, double size, double margin) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  // cairo places text by its baseline, so the first one lies a font size below the margin.
  double y = margin + size;
  for (const auto& line : lines) {
    cairo_move_to(cr, margin, y);
    cairo_show_text(cr, line.c_str());
    y += size * 1.6;
  }
}

// cairo's create calls return an object in an error state rather than null, so the status is what
// tells a failure.
util::Status Check(cairo_surface_t* surface, const char* what) {
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    return util::Error(
        fmt::format("{}: {}", what, cairo_status_to_string(cairo_surface_status(surface))));
  }
  return util::Ok();
}

// The lines drawn at 300 dpi on a white A4-wide picture.
Surface Scan(const std::vector<std::string>& lines) {
  // 210 mm at 300 dpi is 2480 pixels. With baselines from 180 in steps of 96, seven lines fit in
  // the height, the last at 756.
  constexpr int kWidth = 2480, kHeight = 800;
  Surface image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight));
  Cairo cr(cairo_create(image.get()));
  // A new RGB24 image is all zeros, which is black; without this paint the black text would not
  // show.
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  DrawLines(cr.get(), lines, 60, 120);  // 60 px at 300 dpi: about 14 points
  cairo_surface_flush(image.get());
  return image;
}

// Quotes stay as they are, so the result fits element content but not attribute values. Going byte
// by byte is right for UTF-8, whose multi-byte characters hold no ASCII bytes.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

util::Status WriteTextPdf(const std::string& path, const std::vector<std::string>& pages) {
  Surface pdf(cairo_pdf_surface_create(path.c_str(), kA4Width, kA4Height));
  VANDREL_TRY(Check(pdf.get(), "pdf"));
  {
    Cairo cr(cairo_create(pdf.get()));
    for (const auto& page : pages) {
      // A page's text in lines of about 80 characters.
      std::vector<std::string> lines;
      size_t i = 0;
      while (i < page.size()) {
        // Breaks at the last space no further than offset i + 80: from i = 0 with that space at
        // 76, the line is bytes 0 to 75 and the next begins at 77.
        size_t end = i + 80 >= page.size() ? page.size() : page.rfind(' ', i + 80);
        // The search runs back past i and may find the space just stepped over, at i - 1. Taking
        // it would set i to its own value again, and the loop would never end.
        if (end == std::string::npos || end <= i) end = std::min(page.size(), i + 80);
        lines.push_back(page.substr(i, end - i));
        i = end + 1;
      }
      DrawLines(cr.get(), lines, 10, 50);
      cairo_show_page(cr.get());
    }
  }
  // Finishing writes out the rest of the document, so a write error may first show in the status
  // read after it.
  cairo_surface_finish(pdf.get());
  return Check(pdf.get(), "pdf");
}

util::Status WriteScannedPdf(const std::string& path, const std::vector<std::string>& lines,
                             const std::string& stamp) {
  Surface image = Scan(lines);
  Surface pdf(cairo_pdf_surface_create(path.c_str(), kA4Width, kA4Height));
  VANDREL_TRY(Check(pdf.get(), "pdf"));
  {
    Cairo cr(cairo_create(pdf.get()));
    double scale = kA4Width / cairo_image_surface_get_width(image.get());
    cairo_scale(cr.get(), scale, scale);
    cairo_set_source_surface(cr.get(), image.get(), 0, 0);
    // A full page of scan: the picture stretched down to the page's foot.
    cairo_scale(cr.get(), 1, kA4Height / (scale * cairo_image_surface_get_height(image.get())));
    cairo_paint(cr.get());
    // Back to plain points, or the stamp would shrink with the picture.
    cairo_identity_matrix(cr.get());
    if (!stamp.empty()) {
      // Moves the origin to 802; with size 8 and margin 20 the stamp's baseline is at 830, 12
      // points above the foot.
      cairo_translate(cr.get(), 0, kA4Height - 40);
      DrawLines(cr.get(), {stamp}, 8, 20);
    }
    cairo_show_page(cr.get());
  }
  cairo_surface_finish(pdf.get());
  return Check(pdf.get(), "pdf");
}

util::Status WritePdf(const std::string& path, const std::vector<Page>& pages) {
  Surface pdf(cairo_pdf_surface_create(path.c_str(), kA4Width, kA4Height));
  VANDREL_TRY(Check(pdf.get(), "pdf"));
  {
    Cairo cr(cairo_create(pdf.get()));
    for (const auto& page : pages) {
      // The size must be set before anything is drawn on the page; it replaces the A4 size the
      // surface was created with.
      cairo_pdf_surface_set_size(pdf.get(), page.width, page.height);
      if (!page.scanned.empty()) {
        Surface image = Scan(page.scanned);
        cairo_save(cr.get());
        // A source is fixed to the transformation in force when it is set, so the scaling comes
        // first. The save and restore around it keep the text below at its own size.
        cairo_scale(cr.get(), page.width / cairo_image_surface_get_width(image.get()),
                    page.height / cairo_image_surface_get_height(image.get()));
        cairo_set_source_surface(cr.get(), image.get(), 0, 0);
        cairo_paint(cr.get());
        cairo_restore(cr.get());
      }
      // Drawn after the picture, which is opaque and would cover it.
      DrawLines(cr.get(), page.text, 10, 50);
      cairo_show_page(cr.get());
    }
  }
  cairo_surface_finish(pdf.get());
  return Check(pdf.get(), "pdf");
}

util::Status WriteTextPicture(const std::string& path, const std::vector<std::string>& lines) {
  Surface image = Scan(lines);
  // The result also covers an image surface already in error, so no Check is needed before it.
  if (cairo_surface_write_to_png(image.get(), path.c_str()) != CAIRO_STATUS_SUCCESS) {
    return util::Error("cannot write " + path);
  }
  return util::Ok();
}

util::Status WriteEncryptedPdf(const std::string& path, const std::string& text,
                               const std::string& password) {
  std::string plain = path + ".plain.pdf";
  VANDREL_TRY(WriteTextPdf(plain, {text}));
  // The password serves as both user and owner password; 256 is the key length, and "--" ends the
  // encryption options.
  std::vector<std::string> args = {"qpdf", "--encrypt", password, password,
                                   "256",  "--",        plain,    path};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the process is
  // started.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself rather than setting errno.
  if (int rc = posix_spawnp(&pid, "qpdf", nullptr, nullptr, argv.data(), environ); rc != 0) {
    std::remove(plain.c_str());
    return util::Error(fmt::format("cannot start qpdf (error {})", rc));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Removed before the exit status is judged, so the unencrypted copy goes whether qpdf succeeded
  // or not.
  std::remove(plain.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return util::Error("qpdf failed");
  return util::Ok();
}

// Names are not compared, so a repeated name makes two members. A libarchive warning counts as a
// failure too.
util::Status WriteZip(const std::string& path, const Entries& entries) {
  std::unique_ptr<archive, int (*)(archive*)> zip(archive_write_new(), archive_write_free);
  archive_write_set_format_zip(zip.get());
  if (archive_write_open_filename(zip.get(), path.c_str()) != ARCHIVE_OK) {
    return util::Error(archive_error_string(zip.get()));
  }
  for (const auto& [name, content] : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                   archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    if (archive_write_header(zip.get(), entry.get()) != ARCHIVE_OK ||
        archive_write_data(zip.get(), content.data(), content.size()) < 0) {
      return util::Error(archive_error_string(zip.get()));
    }
  }
  // Closing writes the zip's central directory. The deleter would close it as well, but its result
  // would be lost.
  if (archive_write_close(zip.get()) != ARCHIVE_OK) {
    return util::Error(archive_error_string(zip.get()));
  }
  return util::Ok();
}

util::Status WriteDocx(const std::string& path, const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const auto& p : paragraphs) {
    // This w:tab defines a tab stop in the paragraph's properties and is not a tab in the text.
    // The preserve attribute keeps spaces at the text's ends.
    body += fmt::format(R"(<w:p><w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/></w:tabs>)"
                        R"(</w:pPr><w:r><w:t xml:space="preserve">{}</w:t></w:r></w:p>)",
                        Escape(p));
  }
  // The styles part holds a word in a w:t of its own, outside the paragraphs, which a reader of
  // every part would pick up.
  return WriteZip(
      path,
      {{"[Content_Types].xml",
        R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)"},
       {"word/styles.xml",
        R"(<?xml version="1.0"?><w:styles xmlns:w="w"><w:t>styleword</w:t></w:styles>)"},
       {"word/document.xml",
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
        R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
        "<w:body>" +
            body + "</w:body></w:document>"}});
}

util::Status WriteOdt(const std::string& path, const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const auto& p : paragraphs)
    body += "<text:p text:style-name=\"Standard\">" + Escape(p) + "</text:p>\n";
  return WriteZip(
      path,
      {{"mimetype", "application/vnd.oasis.opendocument.text"},
       {"meta.xml",
        R"(<?xml version="1.0"?><office:document-meta xmlns:office="o"><office:meta>metaword</office:meta></office:document-meta>)"},
       {"content.xml",
        R"(<?xml version="1.0" encoding="UTF-8"?>)"
        R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
        R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">)"
        "<office:body><office:text>\n" +
            body + "</office:text></office:body></office:document-content>"}});
}

util::Status WritePptx(const std::string& path, const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const auto& p : paragraphs) body += "<a:p><a:r><a:t>" + Escape(p) + "</a:t></a:r></a:p>";
  // The prefixes are bound to the short names "p" and "a", so the slide's text is found by prefix
  // or local name, not by the usual namespace.
  return WriteZip(path, {{"ppt/slides/slide1.xml",
                          R"(<?xml version="1.0"?><p:sld xmlns:p="p" xmlns:a="a"><p:txBody>)" +
                              body + "</p:txBody></p:sld>"}});
}

util::Status WriteEpub(const std::string& path, const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const auto& p : paragraphs) body += "<p>" + Escape(p) + "</p>\n";
  // The package lists no chapters, so the chapter is found by its member name. The words in the
  // metadata, title and style lie outside the body.
  return WriteZip(
      path,
      {{"mimetype", "application/epub+zip"},
       {"META-INF/container.xml",
        R"(<?xml version="1.0"?><container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>)"},
       {"OEBPS/content.opf",
        R"(<?xml version="1.0"?><package><metadata>opfword</metadata></package>)"},
       {"OEBPS/chapter1.xhtml",
        R"(<?xml version="1.0" encoding="UTF-8"?><html xmlns="http://www.w3.org/1999/xhtml">)"
        R"(<head><title>Chapter</title><style>p { color: stylewordx; }</style></head><body>)" +
            body + "</body></html>"}});
}

util::Status WriteXlsx(const std::string& path, const std::vector<std::string>& cells) {
  std::string strings, row;
  for (size_t i = 0; i < cells.size(); ++i) {
    strings += "<si><t>" + Escape(cells[i]) + "</t></si>";
    // The value is a zero-based index into the shared strings: the third cell holds 2. Repeated
    // texts are not merged, which keeps index and position equal.
    row += fmt::format(R"(<c r="A{}" t="s"><v>{}</v></c>)", i + 1, i);
  }
  // Cell B1 has no string type, so its value is a plain number and not an index.
  return WriteZip(
      path,
      {{"xl/workbook.xml",
        R"(<?xml version="1.0"?><workbook><sheets><sheet name="Sheet1"/></sheets></workbook>)"},
       {"xl/sharedStrings.xml",
        fmt::format(
            R"(<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="{0}" uniqueCount="{0}">)",
            cells.size()) +
            strings + "</sst>"},
       {"xl/worksheets/sheet1.xml",
        R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1">)" +
            row + R"(<c r="B1"><v>98765</v></c></row></sheetData></worksheet>)"}});
}

}  // namespace vandrel::extract::samples
