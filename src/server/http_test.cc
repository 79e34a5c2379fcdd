/*
 * Checks the decisions made about a request's headers, paths and ranges by calling the functions
 * directly with plain strings, without a connection. The thumbnail test also needs real files, so
 * it builds a store in a temporary folder first. Larger tests loop over a list of inputs and print
 * the input when an expectation fails.
 */
#include "server/http.h"

#include <gtest/gtest.h>

#include "app/config.h"
#include "testing/testing.h"

namespace vandrel::server {
namespace {

TEST(IsLoopbackHost, OnlyLoopbackNamesWithOptionalPort) {
  for (const char* ok :
       {"localhost", "LocalHost:8323", "127.0.0.1", "127.0.0.1:1", "[::1]", "[::1]:65535"}) {
    EXPECT_TRUE(IsLoopbackHost(ok)) << ok;
  }
  // Each entry breaks one rule: "localhost:" has an empty port, "localhost:123456" has more than
  // five digits, and "[::1" lacks its bracket. "::1" is split at its last colon into the name ":"
  // and port 1, so IPv6 needs brackets.
  for (const char* bad : {"", "evil.example", "evil.example:8323", "localhost.", "127.0.0.2",
                          "localhost:", "localhost:80a", "localhost:123456", "[::1", "::1",
                          "localhost:8323@evil", "127.0.0.1.nip.io"}) {
    EXPECT_FALSE(IsLoopbackHost(bad)) << bad;
  }
}

TEST(SameOrigin, ComparesTheOriginsHostWithHost) {
  EXPECT_TRUE(SameOrigin("http://localhost:8323", "localhost:8323"));
  EXPECT_TRUE(SameOrigin("http://LOCALHOST:8323", "localhost:8323"));
  EXPECT_FALSE(SameOrigin("http://localhost:9999", "localhost:8323"));
  EXPECT_FALSE(SameOrigin("http://evil.example", "localhost:8323"));
  // Browsers send "null" for an opaque origin; it has no "://" and so equals no host.
  EXPECT_FALSE(SameOrigin("null", "localhost:8323"));
}

TEST(ThumbnailFile, NeverLeavesTheThumbnailsFolder) {
  testing::TempDir dir;
  testing::UseTestStore(dir);
  testing::WriteFile(dir.Sub("thumbnails/7.jpg"), "jpeg");
  // This file really exists one level above the thumbnails, so "../store.secret" is turned down
  // for its slash and not because nothing is there.
  testing::WriteFile(dir.Sub("store.secret"), "secret");
  EXPECT_EQ(ThumbnailFile("7.jpg"), dir.Sub("thumbnails/7.jpg"));
  // "..%2Fstore.secret" holds no slash and is looked up as it stands, since the name is not
  // decoded again; no file is called that.
  for (const char* name : {"8.jpg", "", ".", "..", "../store.secret", "..%2Fstore.secret",
                           "sub/7.jpg", "/etc/passwd"}) {
    EXPECT_EQ(ThumbnailFile(name), "www/images/noImage.png") << name;
  }
}

TEST(RequestedRange, OneRangeCutToTheFileOrTheWholeFile) {
  using K = ByteRange::Kind;
  // Both ends of a range count: 100-199 is 100 bytes. "bytes=0-" is a part even though it covers
  // all 1000, and a number too large for 64 bits makes the header malformed.
  struct Case {
    const char* header;
    const char* if_range;
    uint64_t first, length;
    K kind;
  } cases[] = {
      {nullptr, nullptr, 0, 1000, K::kWhole},
      {"bytes=0-", nullptr, 0, 1000, K::kPart},
      {"bytes=100-199", nullptr, 100, 100, K::kPart},
      {"bytes=900-5000", nullptr, 900, 100, K::kPart},  // the end is cut to the file's
      {"bytes=999-999", nullptr, 999, 1, K::kPart},
      {"bytes=-300", nullptr, 700, 300, K::kPart},  // the last 300 bytes
      {"bytes=-5000", nullptr, 0, 1000, K::kPart},
      {"bytes=1000-", nullptr, 0, 0, K::kUnsatisfiable},
      {"bytes=-0", nullptr, 0, 0, K::kUnsatisfiable},
      {"bytes=5-2", nullptr, 0, 1000, K::kWhole},  // malformed: ignored
      {"bytes=0-1,5-6", nullptr, 0, 1000, K::kWhole},
      {"bytes=abc", nullptr, 0, 1000, K::kWhole},
      {"bytes=1-2x", nullptr, 0, 1000, K::kWhole},
      {"items=0-5", nullptr, 0, 1000, K::kWhole},
      {"bytes=0-99999999999999999999", nullptr, 0, 1000, K::kWhole},
      {"bytes=10-19", "\"etag\"", 10, 10, K::kPart},
      {"bytes=10-19", "\"older\"", 0, 1000, K::kWhole},  // the copy is of other content
  };
  for (const auto& c : cases) {
    ByteRange r = RequestedRange(c.header, c.if_range, "\"etag\"", 1000);
    EXPECT_EQ(r.kind, c.kind) << (c.header ? c.header : "none");
    EXPECT_EQ(r.first, c.first) << (c.header ? c.header : "none");
    EXPECT_EQ(r.length, c.length) << (c.header ? c.header : "none");
  }
  // An empty file is sent whole (and empty) whatever range is asked for.
  for (const char* header : {"bytes=0-", "bytes=0-1048575", "bytes=-10"}) {
    ByteRange r = RequestedRange(header, nullptr, "e", 0);
    EXPECT_EQ(r.kind, K::kWhole) << header;
    EXPECT_EQ(r.length, 0u) << header;
  }
}

TEST(MatchesAnyTag, WeakTagsListsAndStar) {
  // Tags are compared whole and with their quotes, so neither a longer nor a shorter one matches.
  struct Case {
    const char* header;
    bool match;
  } cases[] = {
      {"\"abc\"", true},         {"W/\"abc\"", true}, {"\"x\", \"abc\"", true},
      {"\"x\",W/\"abc\"", true}, {"*", true},         {" \"abc\" ", true},
      {"\"abcd\"", false},       {"\"ab\"", false},   {"abc", false},
      {"\"x\", abc", false},     {"", false},         {"W/", false},
      {"\"abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesAnyTag(c.header, "\"abc\""), c.match) << c.header;
}

}  // namespace
}  // namespace vandrel::server
