// OpenDocument, Office Open XML and EPUB files are zips of XML parts: libarchive reads the
// parts that hold the text, and each is parsed as it is read, without being held whole.
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "extract/internal.h"
#include "util/text.h"

namespace vandrel::extract {
namespace {

// Bytes unpacked per file at most: a zip bomb stops here.
constexpr int64_t kMaxUnpacked = int64_t{512} << 20;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

const MarkupRules& OpenDocumentRules() {
  static const MarkupRules rules{
      .text = {},
      .skip = {},
      .breaks = {"p", "h", "table-cell", "list-item", "frame"},
      .spaces = {"s", "tab"},
      .newlines = {"line-break"},
      .collapse = true,
  };
  return rules;
}

const MarkupRules& WordRules() {
  static const MarkupRules rules{
      .text = {"t"},
      .skip = {},
      .breaks = {"p", "tc"},
      .spaces = {"tab"},
      .newlines = {"br", "cr"},
      .collapse = false,
  };
  return rules;
}

// Shared strings (one per <si>) and the inline strings of sheets (one per cell). Numbers in
// cells are not text.
const MarkupRules& SpreadsheetRules() {
  static const MarkupRules rules{
      .text = {"t"},
      .skip = {"rPh"},
      .breaks = {"si", "c"},
      .spaces = {},
      .newlines = {},
      .collapse = false,
  };
  return rules;
}

const MarkupRules& PresentationRules() {
  static const MarkupRules rules{
      .text = {"t"},
      .skip = {},
      .breaks = {"p"},
      .spaces = {},
      .newlines = {"br"},
      .collapse = false,
  };
  return rules;
}

// A part's name without its ".xml": either a name itself, or a stem followed by a number
// (digits, maybe none: "header" takes "header", "header1", "header12").
struct PartName {
  std::string_view name;
  bool numbered;
};

// Whether the part is one of the names. A plain scan, not a regular expression: part names
// come from the file, and a backtracking matcher recursed once per character of a long one.
template <size_t N>
bool IsPart(std::string_view part, const PartName (&names)[N]) {
  if (!part.ends_with(".xml")) return false;
  part.remove_suffix(4);
  return std::ranges::any_of(names, [part](const PartName& n) {
    if (!n.numbered) return part == n.name;
    return part.starts_with(n.name) && std::ranges::all_of(part.substr(n.name.size()), [](char c) {
             return c >= '0' && c <= '9';
           });
  });
}

constexpr PartName kWordParts[] = {
    {"word/document", false}, {"word/footnotes", false}, {"word/endnotes", false},
    {"word/comments", false}, {"word/header", true},     {"word/footer", true},
};
constexpr PartName kSpreadsheetParts[] = {
    {"xl/sharedStrings", false},
    {"xl/worksheets/sheet", true},
};
constexpr PartName kPresentationParts[] = {
    {"ppt/slides/slide", true},
    {"ppt/notesSlides/notesSlide", true},
};

// The rules for a part of the package, or none where the part holds no text of ours.
const MarkupRules* PartRules(Package kind, const std::string& part, MarkupParser::Syntax& syntax) {
  syntax = MarkupParser::Syntax::kXml;
  switch (kind) {
    case Package::kOpenDocument:
      return part == "content.xml" ? &OpenDocumentRules() : nullptr;
    case Package::kWord:
      return IsPart(part, kWordParts) ? &WordRules() : nullptr;
    case Package::kSpreadsheet:
      return IsPart(part, kSpreadsheetParts) ? &SpreadsheetRules() : nullptr;
    case Package::kPresentation:
      return IsPart(part, kPresentationParts) ? &PresentationRules() : nullptr;
    case Package::kEpub: {
      // The book's chapters, in the order of the zip (which is the reading order of the books
      // that tools write); the package document and the table of contents are left out.
      std::string lower = util::ToLowerAscii(part);
      if (lower.ends_with(".xhtml") || lower.ends_with(".html") || lower.ends_with(".htm")) {
        if (lower.ends_with("nav.xhtml") || lower.ends_with("toc.xhtml")) return nullptr;
        syntax = MarkupParser::Syntax::kHtml;
        return &HtmlRules();
      }
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

util::Status PackageText(Package kind, int fd, const std::string& name, Sink& sink) {
  std::unique_ptr<archive, ArchiveFree> zip(archive_read_new());
  if (!zip) return util::Error("libarchive could not start");
  archive_read_support_format_zip(zip.get());
  // libarchive reads from the descriptor's position and seeks it.
  VANDREL_ASSIGN_OR_RETURN(util::Fd input, Rewound(fd));
  if (archive_read_open_fd(zip.get(), input.get(), 64 << 10) != ARCHIVE_OK) {
    // The file was there a moment ago (its signature was read): a failure to open it now is
    // the content's (libarchive reads the zip's directory here).
    return ContentError(
        name, archive_error_string(zip.get()) ? archive_error_string(zip.get()) : "not a zip");
  }
  int64_t unpacked = 0;
  std::string block(64 << 10, '\0');
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(zip.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      const char* why = archive_error_string(zip.get());
      return ContentError(name, why != nullptr ? why : "broken zip");
    }
    const char* entry_name = archive_entry_pathname(entry);
    if (entry_name == nullptr) continue;
    MarkupParser::Syntax syntax;
    const MarkupRules* rules = PartRules(kind, entry_name, syntax);
    if (rules == nullptr) continue;
    MarkupParser parser(syntax, *rules, sink, true);
    for (;;) {
      la_ssize_t n = archive_read_data(zip.get(), block.data(), block.size());
      if (n < 0) {
        const char* why = archive_error_string(zip.get());
        return ContentError(
            name, fmt::format("{}: {}", entry_name, why != nullptr ? why : "cannot unpack"));
      }
      if (n == 0) break;
      unpacked += n;
      if (!parser.Feed(std::string_view(block.data(), static_cast<size_t>(n)))) break;
      if (unpacked > kMaxUnpacked) {
        sink.MarkTruncated();
        break;
      }
    }
    parser.Finish();
    sink.Break();
    if (sink.full()) break;
  }
  return util::Ok();
}

}  // namespace vandrel::extract
