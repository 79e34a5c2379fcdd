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

}  // namespace
}  // namespace vandrel::util
