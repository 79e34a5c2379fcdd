// Shared by the extract package's files: the bounded text being gathered, and each format's
// reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extract/extract.h"
#include "util/fs.h"
#include "util/result.h"

namespace vandrel::extract {

// The text of one file as it is gathered: at most max_bytes of UTF-8, cut on a character
// boundary, with paragraph breaks and spaces never doubled.
class Sink {
 public:
  explicit Sink(size_t max_bytes) : max_(max_bytes) {}
  // Appends valid UTF-8; false once the limit is reached (the rest is dropped, truncated set).
  bool Append(std::string_view utf8);
  // A paragraph break: a newline unless the text is empty or already ends with one.
  void Break();
  // A space unless the text is empty or already ends with white space.
  void Space();
  // Whether the limit was reached: nothing more is taken.
  bool full() const { return full_; }
  size_t max() const { return max_; }
  // Text was left out for another reason than the limit (a file too large to read whole).
  void MarkTruncated() { truncated_ = true; }
  void MarkOcr() { ocr_ = true; }
  // The page (counted from 1) was left out for the reason; marks the text truncated. A page
  // after the last one skipped for the same reason joins its run.
  void Skip(int page, std::string reason);
  // A page after the first begins here.
  void PageStart();
  bool empty() const { return text_.empty(); }
  // The text without trailing white space.
  Text Finish() &&;

 private:
  std::string text_;
  size_t max_;
  bool full_ = false;
  bool truncated_ = false;
  bool ocr_ = false;
  std::vector<SkippedPages> skipped_;
  std::vector<uint32_t> pages_;
  bool too_many_pages_ = false;
};

// Whether data is UTF-8; a sequence cut off by the end counts as valid where `cut`.
bool ValidUtf8(std::string_view data, bool cut);

// The input, read from its beginning through the descriptor the caller holds, at positions of
// its own; failures to read are transient.
class InputFile {
 public:
  explicit InputFile(int fd) : fd_(fd) {}
  // Fills buf as far as the file goes; fewer bytes than its size mean the end.
  util::Result<size_t> Read(char* buf, size_t size);

 private:
  int fd_;
  uint64_t position_ = 0;
};

// Reads up to limit bytes of the file; `more` tells whether the file held more.
struct Head {
  std::string data;
  bool more = false;
};
util::Result<Head> ReadHead(int fd, size_t limit);

// A duplicate of fd set to the file's beginning, for a library that reads from the position.
util::Result<util::Fd> Rewound(int fd);

// The content's own failure, naming the file: "cannot read the text of 'NAME': WHAT".
util::Error ContentError(const std::string& name, std::string_view what);

// How the text of a markup language is found: element names are compared without their
// namespace prefix ("w:t" is "t").
struct MarkupRules {
  // Elements whose character data is text; empty: all character data outside `skip`.
  std::vector<std::string_view> text;
  // Elements whose content is never text (scripts, styles).
  std::vector<std::string_view> skip;
  // Elements that begin and end a paragraph.
  std::vector<std::string_view> breaks;
  // Empty elements that stand for a space (a tab, a run of spaces) or a line break.
  std::vector<std::string_view> spaces;
  std::vector<std::string_view> newlines;
  // White space in character data is layout: any run of it is one space.
  bool collapse = false;
};

// The rules of web pages.
const MarkupRules& HtmlRules();

// A push parser (XML, or HTML with libxml2's tolerant parser) that appends the text it meets
// to a sink. Never fails: what a broken document holds before its fault is kept.
class MarkupParser {
 public:
  enum class Syntax { kXml, kHtml };
  // utf8: the bytes are UTF-8 whatever they declare; else HTML's own declaration decides.
  MarkupParser(Syntax syntax, const MarkupRules& rules, Sink& sink, bool utf8);
  ~MarkupParser();
  MarkupParser(const MarkupParser&) = delete;
  MarkupParser& operator=(const MarkupParser&) = delete;
  // Parses the next bytes; false once the sink is full (the rest need not be read).
  bool Feed(std::string_view chunk);
  void Finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Plain text in any character set (detected), converted to UTF-8. False for content that is
// no text (NUL bytes in a file that is not UTF-16 or UTF-32: a compressed or binary file).
util::Result<bool> PlainText(int fd, Sink& sink);

// The text of a web page, without scripts, styles and attribute values.
util::Status HtmlText(int fd, const std::string& name, Sink& sink);

// OpenDocument, Office Open XML and EPUB: the text of their XML parts, read from the zip.
enum class Package { kOpenDocument, kWord, kSpreadsheet, kPresentation, kEpub };
util::Status PackageText(Package kind, int fd, const std::string& name, Sink& sink);

// The kind of package a file with this extension (any case) is, if any.
std::optional<Package> PackageOf(std::string_view extension);

// The text layer of every page of a PDF, and OCR of pages that have none but pictures. False
// for content that is no PDF.
util::Result<bool> PdfText(int fd, const std::string& name, const Options& options, Sink& sink);

// The text of a picture by OCR. False for content that is no picture.
util::Result<bool> PictureText(int fd, const std::string& name, const Options& options, Sink& sink);

// Reads the text of a grey picture (one byte per pixel, rows `stride` bytes apart) at `dpi`
// dots per inch with Tesseract in the languages of options (those installed). Fails with the
// code kNotFound where Tesseract cannot start (no language data): no other picture would be
// read either.
util::Result<std::string> Ocr(const uint8_t* grey, int width, int height, int stride, int dpi,
                              const Options& options);

}  // namespace vandrel::extract
