// Thumbnails of documents: the picture an OpenDocument, Office Open XML or EPUB file carries
// for its preview (or an e-book's cover), else a page showing the first lines of its text.
// Members are read from the zip with libarchive, each up to a bound: a member claiming any
// size costs no more than the bound.
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <libxml/parser.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/internal.h"
#include "util/text.h"

namespace vandrel::extract {
namespace {

// The package's own XML (an e-book's container and package document) is read up to this.
constexpr size_t kMaxPackageXml = size_t{1} << 20;
// Text enough for a page's lines in any script.
constexpr size_t kPageTextBytes = 8 << 10;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

util::Error DecodeError(const std::string& name, std::string_view what,
                        util::Error::Code code = util::Error::Code::kNone) {
  return util::Error(fmt::format("error while decoding of '{}': {}", name, what), code);
}

// A member of the zip, read up to a limit.
struct Member {
  std::string name;
  std::string data;
  bool too_large = false;  // the member is longer than the limit; data is empty
};

// Calls `found` with each member `wanted` picks, in the zip's order, until it returns false.
// Fails for a zip libarchive cannot read.
util::Status ForEachMember(int fd, const std::string& name,
                           const std::function<bool(std::string_view)>& wanted, size_t limit,
                           const std::function<bool(Member&)>& found) {
  std::unique_ptr<archive, ArchiveFree> zip(archive_read_new());
  if (!zip) return util::Error("libarchive could not start");
  archive_read_support_format_zip(zip.get());
  VANDREL_ASSIGN_OR_RETURN(util::Fd input, Rewound(fd));
  auto why = [&zip](const char* otherwise) {
    const char* text = archive_error_string(zip.get());
    return text != nullptr ? text : otherwise;
  };
  if (archive_read_open_fd(zip.get(), input.get(), 64 << 10) != ARCHIVE_OK) {
    return DecodeError(name, why("not a zip"));
  }
  std::string block(64 << 10, '\0');
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(zip.get(), &entry);
    if (rc == ARCHIVE_EOF) return util::Ok();
    if (rc < ARCHIVE_WARN) return DecodeError(name, why("broken zip"));
    const char* entry_name = archive_entry_pathname(entry);
    if (entry_name == nullptr || !wanted(entry_name)) continue;
    Member member{entry_name, "", false};
    if (archive_entry_size_is_set(entry) != 0 &&
        archive_entry_size(entry) > static_cast<la_int64_t>(limit)) {
      member.too_large = true;
    }
    // The size a member declares may lie: reading stops one block past the limit.
    while (!member.too_large) {
      la_ssize_t n = archive_read_data(zip.get(), block.data(), block.size());
      if (n < 0) return DecodeError(name, fmt::format("{}: {}", entry_name, why("cannot unpack")));
      if (n == 0) break;
      member.data.append(block.data(), static_cast<size_t>(n));
      if (member.data.size() > limit) {
        member.too_large = true;
        member.data.clear();
      }
    }
    if (!found(member)) return util::Ok();
  }
}

// The first member named `part`, read up to limit; nullopt where there is none.
util::Result<std::optional<Member>> ReadMember(int fd, const std::string& name,
                                               std::string_view part, size_t limit) {
  std::optional<Member> out;
  VANDREL_TRY(ForEachMember(
      fd, name, [part](std::string_view entry) { return entry == part; }, limit,
      [&out](Member& m) {
        out = std::move(m);
        return false;
      }));
  return out;
}

// The elements of an XML document with their attributes (names as written, prefixes and all),
// in document order. A broken document is read as far as it goes; entities are never expanded
// and nothing is fetched.
using Attributes = std::map<std::string, std::string, std::less<>>;
using ElementFn = std::function<void(std::string_view, const Attributes&)>;

std::string_view LocalName(std::string_view n) {
  if (size_t colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return n;
}

// A broken document's faults are not reported.
void Quiet(void*, const char*, ...) {}

void ForEachElement(std::string_view xml, const ElementFn& element) {
  xmlSAXHandler sax{};
  sax.initialized = 1;
  sax.startElement = [](void* ctx, const xmlChar* tag, const xmlChar** attributes) {
    Attributes attrs;
    for (const xmlChar** a = attributes; a != nullptr && a[0] != nullptr; a += 2) {
      attrs[reinterpret_cast<const char*>(a[0])] =
          a[1] != nullptr ? reinterpret_cast<const char*>(a[1]) : "";
    }
    (*static_cast<const ElementFn*>(ctx))(LocalName(reinterpret_cast<const char*>(tag)), attrs);
  };
  sax.warning = Quiet;
  sax.error = Quiet;
  sax.fatalError = Quiet;
  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> ctxt(
      xmlCreatePushParserCtxt(&sax, const_cast<ElementFn*>(&element), nullptr, 0, nullptr),
      xmlFreeParserCtxt);
  if (!ctxt) return;
  xmlCtxtUseOptions(ctxt.get(),
                    XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlParseChunk(ctxt.get(), xml.data(), static_cast<int>(xml.size()), 1);
}

std::string Attribute(const Attributes& attrs, std::string_view key) {
  auto it = attrs.find(key);
  return it == attrs.end() ? "" : it->second;
}

// A path inside the zip from a reference in the member at `from`: relative to its folder,
// percent-escapes decoded, without a fragment, "." and ".." resolved. "" where it leaves the zip.
std::string Resolve(std::string_view from, std::string_view href) {
  href = href.substr(0, href.find('#'));
  std::string decoded;
  for (size_t i = 0; i < href.size(); ++i) {
    auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    if (href[i] == '%' && i + 2 < href.size() && hex(href[i + 1]) >= 0 && hex(href[i + 2]) >= 0) {
      decoded += static_cast<char>(hex(href[i + 1]) * 16 + hex(href[i + 2]));
      i += 2;
    } else {
      decoded += href[i];
    }
  }
  std::string joined;
  if (!decoded.starts_with('/')) {
    size_t slash = from.rfind('/');
    if (slash != std::string_view::npos) joined = std::string(from.substr(0, slash + 1));
  }
  joined += decoded;
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return "";
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Whether a space-separated list of words holds `word`.
bool HasWord(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    size_t space = list.find_first_of(" \t\n\r");
    if (list.substr(0, space) == word) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

// The member holding an e-book's cover: the package document named by the container (else the
// first one in the zip), then its manifest's item marked as the cover image, else the item the
// metadata's cover names. "" where there is none.
util::Result<std::string> EpubCover(int fd, const std::string& name) {
  std::string opf;
  VANDREL_ASSIGN_OR_RETURN(auto container,
                           ReadMember(fd, name, "META-INF/container.xml", kMaxPackageXml));
  if (container && !container->too_large) {
    ForEachElement(container->data, [&opf](std::string_view tag, const Attributes& attrs) {
      if (opf.empty() && tag == "rootfile") opf = Resolve("", Attribute(attrs, "full-path"));
    });
  }
  std::optional<Member> package;
  VANDREL_TRY(ForEachMember(
      fd, name,
      [&opf](std::string_view entry) {
        return opf.empty() ? util::ToLowerAscii(entry).ends_with(".opf") : entry == opf;
      },
      kMaxPackageXml,
      [&package](Member& m) {
        package = std::move(m);
        return false;
      }));
  if (!package || package->too_large) return std::string();
  std::string marked, named;
  std::map<std::string, std::string, std::less<>> items;  // id → member
  ForEachElement(package->data, [&](std::string_view tag, const Attributes& attrs) {
    if (tag == "meta" && Attribute(attrs, "name") == "cover" && named.empty()) {
      named = Attribute(attrs, "content");
    } else if (tag == "item") {
      std::string member = Resolve(package->name, Attribute(attrs, "href"));
      if (marked.empty() && HasWord(Attribute(attrs, "properties"), "cover-image")) {
        marked = member;
      }
      items.emplace(Attribute(attrs, "id"), std::move(member));
    }
  });
  if (!marked.empty()) return marked;
  if (named.empty()) return std::string();
  if (auto it = items.find(named); it != items.end()) return it->second;
  // Some books name the cover's file rather than its item.
  return Resolve(package->name, named);
}

// Whether the member is an Office Open XML file's own thumbnail: docProps/thumbnail.* (part
// names are compared without regard to case).
bool IsOfficeThumbnail(std::string_view entry) {
  std::string lower = util::ToLowerAscii(entry);
  return lower.starts_with("docprops/thumbnail.") && lower.find('/', 9) == std::string::npos;
}

// The picture the package carries for its preview, as stored (a JPEG, PNG or any other format
// the caller sorts out); nullopt where it carries none. Fails for a broken zip, and with the
// code kTooLarge for a picture longer than preview::kMaxCarriedPictureBytes.
util::Result<std::optional<std::string>> CarriedPicture(Package kind, int fd,
                                                        const std::string& name) {
  std::function<bool(std::string_view)> wanted;
  std::string cover;
  switch (kind) {
    case Package::kOpenDocument:
      wanted = [](std::string_view entry) { return entry == "Thumbnails/thumbnail.png"; };
      break;
    case Package::kWord:
    case Package::kSpreadsheet:
    case Package::kPresentation:
      wanted = IsOfficeThumbnail;
      break;
    case Package::kEpub: {
      VANDREL_ASSIGN_OR_RETURN(cover, EpubCover(fd, name));
      if (cover.empty()) return std::nullopt;
      wanted = [&cover](std::string_view entry) { return entry == cover; };
      break;
    }
  }
  std::optional<std::string> picture;
  std::optional<Member> refused;
  // The first of them that is a JPEG or PNG: a Windows metafile beside one is passed over.
  VANDREL_TRY(ForEachMember(fd, name, wanted, preview::kMaxCarriedPictureBytes, [&](Member& m) {
    if (m.too_large) {
      refused = std::move(m);
      return false;
    }
    picture = std::move(m.data);
    return !(picture->starts_with("\xFF\xD8\xFF") ||
             picture->starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)));
  }));
  if (refused) {
    return DecodeError(name,
                       fmt::format("the picture '{}' it carries is longer than {} bytes",
                                   refused->name, preview::kMaxCarriedPictureBytes),
                       util::Error::Code::kTooLarge);
  }
  return picture;
}

}  // namespace

bool HasThumbnailExtension(std::string_view extension) {
  // A PDF's thumbnail is its first page, drawn by the previews.
  return HasTextExtension(extension, false) && util::ToLowerAscii(extension) != "pdf";
}

util::Result<std::optional<preview::Rendering>> DocumentThumbnail(std::string_view extension,
                                                                  int fd, const std::string& name) {
  if (!HasThumbnailExtension(extension)) return std::nullopt;
  if (std::optional<Package> kind = PackageOf(extension)) {
    VANDREL_ASSIGN_OR_RETURN(Head head, ReadHead(fd, 4));
    if (!head.data.starts_with("PK\x03\x04")) return std::nullopt;
    VANDREL_ASSIGN_OR_RETURN(std::optional<std::string> carried, CarriedPicture(*kind, fd, name));
    if (carried) {
      VANDREL_ASSIGN_OR_RETURN(auto made, preview::CarriedThumbnail(*carried, name));
      if (made) return made;
    }
  }
  Options options;
  options.max_bytes = kPageTextBytes;
  VANDREL_ASSIGN_OR_RETURN(std::optional<Text> text, Extract(extension, fd, name, options));
  if (!text) return std::nullopt;
  VANDREL_ASSIGN_OR_RETURN(preview::Rendering page, preview::TextPageThumbnail(text->text, name));
  return page;
}

}  // namespace vandrel::extract
