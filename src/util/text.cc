/*
 * Decodes, cleans and converts text that may not be well-formed UTF-8, and parses decimal numbers.
 * Two decoders serve different needs: DecodeUtf8, behind the file-name cleaning, moves one byte
 * past a bad sequence, while EachCharacter steps over a whole ill-formed stretch and drives
 * validation, OneLine and ValidUtf8. The number parsers all end in ParseUint64, so its digit and
 * overflow checks hold for signed numbers and lists too. Nothing is shared between calls.
 */
#include "util/text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vandrel::util {
namespace {

// Umlauts match only as single code points: an "a" followed by the combining U+0308 keeps the "a"
// and loses the mark.
bool KeptCodePoint(uint32_t cp) {
  if (cp < 0x80) {
    char c = static_cast<char>(cp);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '_' || c == ' ' || c == '.' || c == ',' || c == '$' || c == '#';
  }
  switch (cp) {
    case 0xC4:
    case 0xE4:
    case 0xD6:
    case 0xF6:
    case 0xDC:
    case 0xFC:
    case 0xDF:
      return true;
    default:
      return false;
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 1 with ok=false for a bad byte.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp, bool& ok) {
  auto b = static_cast<unsigned char>(s[i]);
  ok = false;
  cp = 0;
  size_t len;
  uint32_t min;
  if (b < 0x80) {
    cp = b;
    ok = true;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  // A sequence cut short by the end of the text costs one byte, so the caller tries again at the
  // next one.
  if (i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Comparing with min refuses overlong forms: C0 AF decodes to 0x2F, below the 0x80 a two-byte
  // form needs. On failure cp may hold a partial value, so ok must be read first.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
  ok = true;
  return len;
}

}  // namespace

Result<std::string> GetValidFileString(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size();) {
    uint32_t cp;
    bool ok;
    size_t len = DecodeUtf8(input, i, cp, ok);
    if (ok && KeptCodePoint(cp)) out.append(input.substr(i, len));
    i += len;
  }
  // Trimming comes after the filter because a removed character can leave a blank at either end.
  size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  size_t last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

Result<uint64_t> ParseUint64(std::string_view text) {
  if (text.empty()) return Error(fmt::format("cannot parse '{}' as an unsigned number", text));
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return Error(fmt::format("cannot parse '{}' as an unsigned number", text));
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: with v = 1844674407370955161 a next digit of 5
    // still fits, 6 does not.
    if (v > (UINT64_MAX - d) / 10) {
      return Error(fmt::format("cannot parse '{}': value out of range", text));
    }
    v = v * 10 + d;
  }
  return v;
}

Result<int64_t> ParseInt64(std::string_view text) {
  bool neg = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Only one sign was taken off, so "+-1" and a lone "-" fail here.
  auto u = ParseUint64(digits);
  if (!u) return Error(fmt::format("cannot parse '{}' as a number", text));
  // The negative side reaches one further, to 2^63.
  if (neg ? *u > uint64_t{1} << 63 : *u > uint64_t{INT64_MAX}) {
    return Error(fmt::format("cannot parse '{}': value out of range", text));
  }
  // Negated while unsigned, where wrapping is defined: 2^63 stays 2^63 and converts to INT64_MIN.
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

Result<std::vector<uint64_t>> StringListToUInt64Array(std::string_view input) {
  std::vector<uint64_t> out;
  if (input.empty()) return out;
  size_t i = 0;
  for (;;) {
    size_t j = input.find(',', i);
    // For the last piece j is npos and substr stops at the end. After a trailing comma that piece
    // is empty, which ParseUint64 refuses.
    VANDREL_ASSIGN_OR_RETURN(uint64_t v, ParseUint64(input.substr(i, j - i)));
    out.push_back(v);
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

bool StringInSlice(std::string_view needle, const std::vector<std::string>& haystack) {
  for (const auto& s : haystack) {
    if (s == needle) return true;
  }
  return false;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToLowerUnicode(std::string_view utf8) {
  std::string out;
  // The root locale lowers "I" to "i" whatever the system's language. Byte lengths can change, so
  // offsets into the input don't carry over.
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// Calls each(start, end, c) for every character of text in turn, with c < 0 for an ill-formed
// stretch (Unicode's maximal subparts, which the JSON writer replaces the same way), until each
// returns false.
template <class F>
void EachCharacter(std::string_view text, F each) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  for (int64_t i = 0; i < length;) {
    int64_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (!each(static_cast<size_t>(start), static_cast<size_t>(i), c)) return;
  }
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  bool valid = true;
  EachCharacter(text, [&](size_t, size_t, UChar32 c) { return valid = c >= 0; });
  return valid;
}

std::string OneLine(std::string_view text, size_t max_bytes) {
  std::string out;
  EachCharacter(text, [&](size_t start, size_t end, UChar32 c) {
    // An ill-formed stretch has c < 0 and so counts as a control here.
    bool control = c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029;
    std::string_view piece = control ? kReplacement : text.substr(start, end - start);
    // Measures what is written, not what was read: a one-byte line break needs three bytes.
    if (out.size() + piece.size() > max_bytes) return false;
    out += piece;
    return true;
  });
  return out;
}

std::string ValidUtf8(std::string_view text, std::vector<int64_t>* units) {
  std::string out;
  out.reserve(text.size());
  if (units != nullptr) units->assign(text.size() + 1, 0);
  int64_t written = 0;
  EachCharacter(text, [&](size_t start, size_t end, UChar32 c) {
    out += c < 0 ? kReplacement : text.substr(start, end - start);
    if (units != nullptr) {
      // For the bytes C3 A9 FF 78 the entries are 0, 0, 1, 2 and, for the end, 3.
      for (size_t k = start; k < end; ++k) (*units)[k] = written;
    }
    written += c < 0 ? 1 : U16_LENGTH(c);
    return true;
  });
  if (units != nullptr) units->back() = written;
  return out;
}

}  // namespace vandrel::util
