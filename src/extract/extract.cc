// Which reader a file goes to: by its extension first, then by its content where that is
// cheap to check (a zip's or a PDF's signature). A file whose content is not what its name
// says holds no text for us: nullopt, not a failure.
#include <algorithm>
#include <array>

#include "extract/internal.h"
#include "util/text.h"

namespace vandrel::extract {
namespace {

// Entries are lower case without a dot, since In compares exactly and both callers lower-case the
// extension first. A match only nominates the file: PlainText still looks at the bytes, and its
// false becomes nullopt.
constexpr std::string_view kPlain[] = {
    "txt",  "text",   "md",         "markdown", "rst",   "org",  "tex",    "log",  "csv",   "tsv",
    "json", "xml",    "yaml",       "yml",      "toml",  "ini",  "cfg",    "conf", "srt",   "vtt",
    "sub",  "ass",    "ssa",        "lrc",      "c",     "h",    "cc",     "cpp",  "cxx",   "hpp",
    "hh",   "hxx",    "m",          "mm",       "py",    "js",   "mjs",    "cjs",  "ts",    "tsx",
    "jsx",  "java",   "kt",         "kts",      "go",    "rs",   "rb",     "php",  "pl",    "pm",
    "lua",  "swift",  "cs",         "fs",       "scala", "hs",   "ml",     "clj",  "el",    "lisp",
    "scm",  "r",      "jl",         "dart",     "sh",    "bash", "zsh",    "fish", "ps1",   "bat",
    "cmd",  "sql",    "css",        "scss",     "less",  "vue",  "svelte", "diff", "patch", "cmake",
    "mk",   "gradle", "properties", "bib",      "nfo",   "asc",  "vcf",    "ics"};

constexpr std::string_view kHtml[] = {"html", "htm", "xhtml", "xht"};

// Pictures the previews decode; read only when OCR of pictures is on.
constexpr std::string_view kPictures[] = {"jpg", "jpeg", "png",  "webp", "gif",
                                          "tif", "tiff", "heic", "heif", "avif"};

struct PackageExtension {
  std::string_view extension;
  Package kind;
};
// The kind found here is what Extract hands to PackageText. A new row also makes HasTextExtension
// and PackageOf accept that extension, as all three look it up through FindPackage.
constexpr PackageExtension kPackages[] = {
    {"odt", Package::kOpenDocument},  {"ods", Package::kOpenDocument},
    {"odp", Package::kOpenDocument},  {"odg", Package::kOpenDocument},
    {"ott", Package::kOpenDocument},  {"docx", Package::kWord},
    {"docm", Package::kWord},         {"dotx", Package::kWord},
    {"xlsx", Package::kSpreadsheet},  {"xlsm", Package::kSpreadsheet},
    {"pptx", Package::kPresentation}, {"pptm", Package::kPresentation},
    {"epub", Package::kEpub},
};

// The array's length is deduced, so a list can grow without a count to keep in step. The
// comparison is exact: "TXT" would not be found.
template <size_t N>
bool In(const std::string_view (&list)[N], std::string_view ext) {
  return std::ranges::find(list, ext) != std::end(list);
}

// The result points into the static table, not at ext, so it stays valid after the caller's
// lower-cased string is gone; null means no row matched.
const PackageExtension* FindPackage(std::string_view ext) {
  auto it = std::ranges::find(kPackages, ext, &PackageExtension::extension);
  return it == std::end(kPackages) ? nullptr : &*it;
}

}  // namespace

std::optional<Package> PackageOf(std::string_view extension) {
  const PackageExtension* package = FindPackage(util::ToLowerAscii(extension));
  if (package == nullptr) return std::nullopt;
  return package->kind;
}

bool HasTextExtension(std::string_view extension, bool ocr_pictures) {
  std::string ext = util::ToLowerAscii(extension);
  // These are the same lists that Extract branches on. An extension added to one and not the other
  // would be announced as text and then yield nullopt, or be readable but never announced.
  return ext == "pdf" || In(kPlain, ext) || In(kHtml, ext) || FindPackage(ext) != nullptr ||
         (ocr_pictures && In(kPictures, ext));
}

util::Result<std::optional<Text>> Extract(std::string_view extension, const std::string& path,
                                          const std::string& name, const Options& options) {
  auto fd = util::OpenForReading(path);
  // The code is set to kTransient whatever went wrong in opening, and the message is kept, so a
  // missing file is not blamed on its content.
  if (!fd) return util::Error(fd.error().message, util::Error::Code::kTransient);
  return Extract(extension, fd->get(), name, options);
}

util::Result<std::optional<Text>> Extract(std::string_view extension, int fd,
                                          const std::string& name, const Options& options) {
  std::string ext = util::ToLowerAscii(extension);
  // One sink collects the output of whichever reader runs and carries the byte limit; the early
  // nullopt returns drop it.
  Sink sink(options.max_bytes);
  if (ext == "pdf") {
    VANDREL_ASSIGN_OR_RETURN(bool pdf, PdfText(fd, name, options, sink));
    if (!pdf) return std::optional<Text>();
  } else if (const PackageExtension* package = FindPackage(ext)) {
    VANDREL_ASSIGN_OR_RETURN(Head head, ReadHead(fd, 4));
    // Four bytes settle it before the archive is parsed. A file shorter than that cannot match, so
    // an empty .docx gives nullopt, while a broken archive with the right signature goes on to
    // PackageText and can fail there.
    if (!head.data.starts_with("PK\x03\x04")) return std::optional<Text>();
    VANDREL_TRY(PackageText(package->kind, fd, name, sink));
  } else if (In(kHtml, ext)) {
    // HtmlText reports no mismatch of content, so a file with a web page's extension gives a Text,
    // possibly empty, unless reading fails.
    VANDREL_TRY(HtmlText(fd, name, sink));
  } else if (In(kPlain, ext)) {
    VANDREL_ASSIGN_OR_RETURN(bool text, PlainText(fd, sink));
    if (!text) return std::optional<Text>();
  } else if (options.ocr_pictures && In(kPictures, ext)) {
    VANDREL_ASSIGN_OR_RETURN(bool picture, PictureText(fd, name, options, sink));
    if (!picture) return std::optional<Text>();
  } else {
    return std::optional<Text>();
  }
  // Reached even when the reader found no words: an empty Text says the format was read, which
  // nullopt does not.
  return std::optional<Text>(std::move(sink).Finish());
}

}  // namespace vandrel::extract
