// Plain text of any character set: UTF-8 as it is, a byte-order mark where there is one, else
// ICU's detector; the text converted to UTF-8 and freed of control characters.
#include <unicode/ucsdet.h>
#include <unicode/unistr.h>

#include <memory>

#include "extract/internal.h"

namespace vandrel::extract {
namespace {

struct DetectorClose {
  void operator()(UCharsetDetector* d) const { ucsdet_close(d); }
};

// The detector's best guess for data; windows-1252 (which holds Latin-1's letters) where it
// has none.
std::string Detect(std::string_view data) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, DetectorClose> detector(ucsdet_open(&status));
  if (U_FAILURE(status)) return "windows-1252";
  // The detector looks at the beginning; 64 KiB decide as well as the whole file.
  ucsdet_setText(detector.get(), data.data(),
                 static_cast<int32_t>(std::min<size_t>(data.size(), 64 << 10)), &status);
  const UCharsetMatch* match = ucsdet_detect(detector.get(), &status);
  if (U_FAILURE(status) || match == nullptr) return "windows-1252";
  const char* name = ucsdet_getName(match, &status);
  if (U_FAILURE(status) || name == nullptr) return "windows-1252";
  // ISO-8859-1 text is read as its superset, whose quotes and dashes it may hold.
  std::string_view found = name;
  if (found == "ISO-8859-1") return "windows-1252";
  return std::string(found);
}

// Text without the byte-order mark, NUL and other control characters (tabs and line ends
// stay; a form feed is a line end).
void Clean(std::string& text) {
  if (text.starts_with("\xef\xbb\xbf")) text.erase(0, 3);
  size_t out = 0;
  for (char c : text) {
    auto u = static_cast<uint8_t>(c);
    if (u < 0x20 && c != '\n' && c != '\t' && c != '\r') {
      if (c != '\f' && c != '\v') continue;
      c = '\n';
    } else if (u == 0x7f) {
      continue;
    }
    text[out++] = c;
  }
  text.resize(out);
}

}  // namespace

util::Result<bool> PlainText(int fd, Sink& sink) {
  // Enough bytes for the limit in any encoding: UTF-8 of the limit's size never comes from
  // more than four bytes a character.
  VANDREL_ASSIGN_OR_RETURN(Head head, ReadHead(fd, sink.max() * 4 + 4));
  std::string_view data = head.data;
  std::string charset;
  if (data.starts_with("\xef\xbb\xbf")) {
    charset = "UTF-8";
  } else if (data.starts_with(std::string_view("\xff\xfe\0\0", 4))) {
    charset = "UTF-32LE";
  } else if (data.starts_with("\xff\xfe")) {
    charset = "UTF-16LE";
  } else if (data.starts_with("\xfe\xff")) {
    charset = "UTF-16BE";
  } else if (ValidUtf8(data, head.more) && data.find('\0') == std::string_view::npos) {
    charset = "UTF-8";
  } else {
    charset = Detect(data);
    // Only the wide encodings hold NUL bytes in text.
    bool wide = charset.starts_with("UTF-16") || charset.starts_with("UTF-32");
    if (!wide && data.substr(0, 8192).find('\0') != std::string_view::npos) return false;
  }
  std::string text;
  if (charset == "UTF-8") {
    // Up to the last whole character.
    size_t n = data.size();
    if (head.more) {
      size_t back = n;
      while (back > 0 && (static_cast<uint8_t>(data[back - 1]) & 0xc0) == 0x80) --back;
      if (back > 0 && static_cast<uint8_t>(data[back - 1]) >= 0xc0) n = back - 1;
    }
    text.assign(data.substr(0, n));
  } else {
    icu::UnicodeString unicode(data.data(), static_cast<int32_t>(data.size()), charset.c_str());
    if (unicode.isBogus()) return util::Error("unknown character set " + charset);
    unicode.toUTF8String(text);
  }
  Clean(text);
  sink.Append(text);
  if (head.more) sink.MarkTruncated();
  return true;
}

}  // namespace vandrel::extract
