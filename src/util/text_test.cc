#include "util/text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vandrel::util
