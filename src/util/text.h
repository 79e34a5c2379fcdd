// Text helpers: file-name cleaning, id lists and membership.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vandrel::util {

// Keeps ASCII letters, digits, "+-_ .,$#" and ÄäÖöÜüß, removes every other code point, then
// trims blanks at both ends. Invalid UTF-8 bytes are removed. The error is never set.
Result<std::string> GetValidFileString(std::string_view input);

// Parses an unsigned decimal 64-bit number: digits only, leading zeros allowed.
Result<uint64_t> ParseUint64(std::string_view text);

// Parses a signed decimal 64-bit number with an optional sign.
Result<int64_t> ParseInt64(std::string_view text);

// Splits input at "," and parses each piece with ParseUint64. The empty text gives an empty
// list. On the first bad piece returns its error (the numbers parsed before it are dropped).
Result<std::vector<uint64_t>> StringListToUInt64Array(std::string_view input);

// True when some element equals needle byte for byte.
bool StringInSlice(std::string_view needle, const std::vector<std::string>& haystack);

// ASCII case-insensitive equality.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// ASCII lower case.
std::string ToLowerAscii(std::string_view s);

// The Unicode lower case of a UTF-8 text (in no particular language's rules); malformed bytes
// become U+FFFD.
std::string ToLowerUnicode(std::string_view utf8);

// Whether text is well-formed UTF-8 (no surrogates, no overlong forms).
bool IsValidUtf8(std::string_view text);

// A text from outside made fit for one log line: control characters (line breaks among them)
// and malformed bytes become U+FFFD, cut on a character boundary to at most max_bytes.
std::string OneLine(std::string_view text, size_t max_bytes);
// The text as valid UTF-8, as the JSON layer sends it: each ill-formed stretch (a byte that
// begins no character, or the longest beginning of one that breaks off) becomes U+FFFD. With
// `units`, also the UTF-16 units of the result before each byte offset of text (its size + 1
// entries); an offset inside a character or stretch counts as its beginning.
std::string ValidUtf8(std::string_view text, std::vector<int64_t>* units = nullptr);

}  // namespace vandrel::util
