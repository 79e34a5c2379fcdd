// The text inside stored files, for the content search: PDF text layers, office documents,
// e-books, web pages, plain text in any character set, and OCR of scans and pictures. Every
// parser here reads untrusted content: the package is linked only by the decoder worker (and
// tests and benchmarks), never by the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "preview/preview.h"
#include "util/result.h"

namespace vandrel::extract {

struct Options {
  // Pictures are read by OCR too (PDF pages without a text layer always are).
  bool ocr_pictures = false;
  // Tesseract's languages joined by '+'; those not installed are left out, and English is
  // read where none of them is.
  std::string languages = "eng+deu";
  // Text kept per file, cut on a character boundary.
  size_t max_bytes = size_t{1} << 20;
  // OCR of one file stops after this long and keeps what it read (marked truncated), so that
  // a long scan ends well inside the worker's wall-clock limit.
  std::chrono::milliseconds ocr_time{40'000};
  // The folder of Tesseract's language data; "" takes TESSDATA_PREFIX, else Debian's.
  std::string tessdata;
};

// Pages first to last (counted from 1) of a document whose text could not be read, and why:
// a page too large to draw for OCR, OCR without its language data. The reason names no file.
struct SkippedPages {
  int first = 0;
  int last = 0;
  std::string reason;
};

// A file's text in UTF-8.
struct Text {
  std::string text;
  // The file held more than max_bytes, more than OCR had time for, or pages that were skipped.
  bool truncated = false;
  bool ocr = false;  // some of it was read by OCR
  // Runs of consecutive pages skipped for the same reason, in page order; at most
  // kMaxSkippedRuns are listed (a page skipped later is not).
  std::vector<SkippedPages> skipped;
  // Of a document with pages: where each page after the first begins, in bytes of text, in
  // page order; empty for other files and for more than kMaxPageStarts pages.
  std::vector<uint32_t> pages;
};

// The most runs of skipped pages a text lists: each becomes a line of the log.
inline constexpr size_t kMaxSkippedRuns = 32;
// The most page starts a text lists: a longer document tells no pages.
inline constexpr size_t kMaxPageStarts = 4096;

// Whether a file with this extension (any case, without the dot) may hold text; pictures
// count only with ocr_pictures.
bool HasTextExtension(std::string_view extension, bool ocr_pictures);

// The text of the file open at fd, read from its beginning through the descriptor alone (a
// confined worker may open no path of a store), chosen by its extension and then its content;
// nullopt for no format that holds text (a picture without ocr_pictures, a .pdf that is no PDF).
// Fails with a message naming `name` for content that cannot be read as its format (an encrypted
// PDF, a broken archive); with the code kTransient when the file cannot be read.
util::Result<std::optional<Text>> Extract(std::string_view extension, int fd,
                                          const std::string& name, const Options& options);
// The same for the file at path, opened first; a file that cannot be opened is transient too.
util::Result<std::optional<Text>> Extract(std::string_view extension, const std::string& path,
                                          const std::string& name, const Options& options);

// Whether a file with this extension (any case, without the dot) gets a thumbnail of
// DocumentThumbnail: the formats of HasTextExtension other than PDF and pictures (the previews
// draw those).
bool HasThumbnailExtension(std::string_view extension);

// The thumbnail of the document open at fd: the picture it carries for its preview (an
// OpenDocument's Thumbnails/thumbnail.png, an Office Open XML file's docProps/thumbnail.*, an
// e-book's cover from its package document), where that is a JPEG or PNG, made as the previews
// make one of such a file; else a page showing the first lines of its text
// (preview::TextPageThumbnail). Nullopt for an extension without one, or content that is not
// its format (a .docx that is no zip, binary data under a text name). Fails with a message
// naming `name` for a broken zip or picture, with the code kTooLarge for a picture too large to
// decode or longer than preview::kMaxCarriedPictureBytes, and with kTransient where the file
// cannot be read.
util::Result<std::optional<preview::Rendering>> DocumentThumbnail(std::string_view extension,
                                                                  int fd, const std::string& name);

// Starts what must read configuration before the worker confines itself (the XML parser);
// safe to call more than once.
void Start();

}  // namespace vandrel::extract
