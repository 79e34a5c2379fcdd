#include "util/text.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <random>

#include "util/json.h"

namespace vandrel::util {
namespace {

TEST(GetValidFileString, KeepsOnlyFileNameCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"Report: 3/4", "Report 34"},
      {"  ~memo  ", "memo"},
      {"Stra\xC3\x9F"
       "e \xC3\xA9",
       "Stra\xC3\x9F"
       "e"},
      {"???", ""},
      {"\xC3\x84pfel+Birnen_-.,$#", "\xC3\x84pfel+Birnen_-.,$#"},
      {"tab\there\nnew|line*\"<>\\", "tabherenewline"},
      {"\xE6\x97\xA5\xE6\x9C\xAC photo \xF0\x9F\x98\x80", "photo"},
      {"bad\xFF\xC3utf8", "badutf8"},
  };
  for (const auto& [in, want] : cases) {
    auto got = GetValidFileString(in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want) << "input: " << in;
  }
}

TEST(StringListToUInt64Array, ParsesOrNamesTheBadPiece) {
  EXPECT_TRUE(StringListToUInt64Array("")->empty());
  EXPECT_EQ(*StringListToUInt64Array("1,2,3"), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(*StringListToUInt64Array("007,18446744073709551615"),
            (std::vector<uint64_t>{7, 18446744073709551615u}));
  for (const char* bad : {"1, 2", "1,,2", "-1", "+1", "18446744073709551616", "1,", "x"}) {
    auto got = StringListToUInt64Array(bad);
    EXPECT_FALSE(got.has_value()) << bad;
  }
  EXPECT_NE(StringListToUInt64Array("1, 2").error().message.find("' 2'"), std::string::npos);
}

TEST(ParseInt64, SignsAndRange) {
  EXPECT_EQ(*ParseInt64("-42"), -42);
  EXPECT_EQ(*ParseInt64("+7"), 7);
  EXPECT_EQ(*ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(ParseInt64("9223372036854775808").has_value());
  EXPECT_FALSE(ParseInt64("1.5").has_value());
  EXPECT_FALSE(ParseInt64("").has_value());
}

TEST(StringInSlice, ComparesBytes) {
  EXPECT_FALSE(StringInSlice("Tag", {"tag"}));
  EXPECT_TRUE(StringInSlice("tag", {"x", "tag"}));
  EXPECT_FALSE(StringInSlice("", {}));
}

// Texts from outside become one line of bounded length: breaks, other controls and malformed
// bytes are replaced, and the cut never halves a character.
TEST(OneLine, ReplacesControlsAndCutsOnACharacter) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"plain words", 300, "plain words"},
      {"line\nERROR forged", 300, "line" + r + "ERROR forged"},
      {"tab\there\r", 300, "tab" + r + "here" + r},
      {"bad \xff\xfe bytes", 300, "bad " + r + r + " bytes"},
      {"K\xc3\xb6ln", 2, "K"},   // ö would be cut in half
      {"K\xc3\xb6ln", 3, "K\xc3\xb6"},
      {std::string(1000, 'x'), 300, std::string(300, 'x')},
      {"esc\x1b[31m", 300, "esc" + r + "[31m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OneLine(c.in, c.max), c.out) << c.in;
    EXPECT_TRUE(IsValidUtf8(OneLine(c.in, c.max)));
  }
  for (const char* bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "a\xf5\xf5\xf5"}) {
    EXPECT_FALSE(IsValidUtf8(bad)) << bad;
  }
  EXPECT_TRUE(IsValidUtf8("K\xc3\xb6ln \xe5\xb0\x8a\xf0\x9f\x98\x80"));
}

// Ill-formed UTF-8 becomes what the JSON layer sends, and the UTF-16 positions are those of that
// text: a person's file names hold any bytes.
TEST(ValidUtf8, IsTheTextJsonSendsWithItsPositions) {
  struct Case {
    std::string in, out;
    std::vector<int64_t> units;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {"", "", {0}},
      {"a\xc3\xa9", "a\xc3\xa9", {0, 1, 1, 2}},
      // Beyond the basic plane: two units.
      {"\xf0\x9f\x98\x80x", "\xf0\x9f\x98\x80x", {0, 0, 0, 0, 2, 3}},
      // Bytes that begin no character: one replacement each.
      {"\xf5\xf5\xf5t", fffd + fffd + fffd + "t", {0, 1, 2, 3, 4}},
      // The beginning of a character that breaks off is one replacement, the byte that broke it
      // is read again.
      {"\xf0\x9f\x98x", fffd + "x", {0, 0, 0, 1, 2}},
      {"\xe2\x82", fffd, {0, 0, 1}},
      // Overlong forms and surrogates: no character begins with their first two bytes.
      {"\xe0\x80\x80", fffd + fffd + fffd, {0, 1, 2, 3}},
      {"\xed\xa0\x80", fffd + fffd + fffd, {0, 1, 2, 3}},
      {"\xc0\xaf", fffd + fffd, {0, 1, 2}},
      {std::string("a\0b", 3), std::string("a\0b", 3), {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> units;
    EXPECT_EQ(ValidUtf8(c.in, &units), c.out) << c.in;
    EXPECT_EQ(units, c.units) << c.in;
  }
  // Random bytes, many of them from characters: the same text as JSON's round trip.
  std::mt19937 rng(11);
  const std::vector<std::string> pieces = {"a",    "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                           "\x80", "\xbf",     "\xc2",         "\xe0",
                                           "\xed", "\xf0",     "\xf4",         "\xf5",
                                           "\xff", "\xe0\xa0", "\xf4\x90",     "\xf0\x90\x80"};
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) in += pieces[rng() % pieces.size()];
    std::string sent = ParseJson(DumpJson(Json(in)))->get<std::string>();
    std::vector<int64_t> units;
    ASSERT_EQ(ValidUtf8(in, &units), sent) << Json(sent).dump();
    // As many units as a page's string of it holds.
    ASSERT_EQ(units.back(), icu::UnicodeString::fromUTF8(sent).length()) << Json(sent).dump();
  }
}

}  // namespace
}  // namespace vandrel::util
