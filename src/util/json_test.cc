/*
 * Checks how records listed with VANDREL_JSON_FIELDS travel to and from JSON. EncodeJson and
 * DecodeJson run on Rec, which mixes scalars, lists, an optional, nested records, a map and raw
 * JSON, and on EmptyRecord. Decoding writes into an existing record, so some tests fill fields
 * first to see what survives.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vandrel::util {
namespace {

struct Inner {
  std::string label;
  VANDREL_JSON_FIELDS(Inner, label)
};

// The order in the macro is the order of the encoded keys; with zeta first, alphabetically sorted
// output would fail the encoding test.
struct Rec {
  std::string zeta;
  uint64_t id = 0;
  int32_t count = 0;
  bool flag = false;
  double weight = 0;
  std::vector<uint64_t> ids;
  std::optional<std::vector<std::string>> maybe;
  std::vector<Inner> inners;
  std::map<std::string, uint64_t> levels;
  RawJson raw{"null"};
  VANDREL_JSON_FIELDS(Rec, zeta, id, count, flag, weight, ids, maybe, inners, levels, raw)
};

TEST(JsonRecord, EncodesInFieldOrderWithNullVersusEmptyLists) {
  Rec r;
  r.zeta = "z";
  r.id = 18446744073709551615u;
  // Key b stands before a, so raw text has to come out as written, not re-sorted.
  r.raw.text = R"({"b":1,"a":[true]})";
  EXPECT_EQ(*EncodeJson(r),
            R"({"zeta":"z","id":18446744073709551615,"count":0,"flag":false,"weight":0.0,)"
            R"("ids":[],"maybe":null,"inners":[],"levels":{},"raw":{"b":1,"a":[true]}})");
  r.maybe.emplace();
  EXPECT_NE(EncodeJson(r)->find(R"("maybe":[])"), std::string::npos);
  // Raw text is checked while encoding, and one invalid piece fails the whole record.
  r.raw.text = "not json";
  EXPECT_FALSE(EncodeJson(r).has_value());
}

TEST(JsonRecord, DecodesKeysWithoutCaseAndKeepsMissingOnes) {
  Rec r;
  r.count = 5;
  // Decoding merges into a map: import goes from 1 to 3, while keep, absent from the input, stays.
  r.levels = {{"keep", 1}, {"import", 1}};
  ASSERT_OK(DecodeJson(R"({"ZETA":"a","Id":9007199254740993,"unknown":{"x":1},)"
                       R"("levels":{"import":3},"inners":[{"LABEL":"l"}],"raw":{"k":[1,2]}})",
                       r));
  EXPECT_EQ(r.zeta, "a");
  EXPECT_EQ(r.id, 9007199254740993u);  // beyond 2^53 and still exact
  EXPECT_EQ(r.count, 5);               // missing key leaves the value
  EXPECT_EQ(r.levels, (std::map<std::string, uint64_t>{{"keep", 1}, {"import", 3}}));
  ASSERT_EQ(r.inners.size(), 1u);
  EXPECT_EQ(r.inners[0].label, "l");
  EXPECT_EQ(r.raw.text, R"({"k":[1,2]})");

  // The last of several case-variants wins; null leaves the field alone except for raw values.
  ASSERT_OK(DecodeJson(R"({"zeta":"first","Zeta":"second","count":null,"raw":null})", r));
  EXPECT_EQ(r.zeta, "second");
  EXPECT_EQ(r.count, 5);
  EXPECT_EQ(r.raw.text, "null");
}

TEST(JsonRecord, RefusesValuesOfTheWrongType) {
  // Some entries sit just past a limit: 2147483648 is one above the int32_t maximum and
  // 18446744073709551616 is 2^64. The entry ending in a colon is input cut off before its value.
  const char* bad[] = {
      R"({"id":-1})",
      R"({"id":1.5})",
      R"({"id":"1"})",
      R"({"count":2147483648})",
      R"({"flag":1})",
      R"({"ids":[1,"2"]})",
      R"({"ids":{}})",
      R"({"levels":{"a":-3}})",
      R"({"inners":[1]})",
      R"([])",
      R"("text")",
      R"({"zeta":)",
      R"({"id":18446744073709551616})",
  };
  for (const char* text : bad) {
    // A fresh record per case keeps partly decoded fields out of the next one.
    Rec r;
    EXPECT_FALSE(DecodeJson(text, r).has_value()) << text;
  }
  Rec r;
  EXPECT_EQ(DecodeJson(R"({"id":"1"})", r).error().message,
            "json: cannot decode string into field 'id' of type unsigned integer");
}

TEST(JsonRecord, NullRecordAndEmptyRecord) {
  Rec r;
  r.id = 3;
  // A top-level null succeeds and changes nothing, so id stays 3.
  ASSERT_OK(DecodeJson("null", r));
  EXPECT_EQ(r.id, 3u);
  EmptyRecord e;
  ASSERT_OK(DecodeJson(R"({"anything":[1]})", e));
  EXPECT_EQ(*EncodeJson(e), "{}");
}

}  // namespace
}  // namespace vandrel::util
