#include "server/http.h"

#include <gtest/gtest.h>

#include "testing/testing.h"
#include "util/config.h"

namespace vandrel::server {
namespace {

TEST(IsLoopbackHost, OnlyLoopbackNamesWithOptionalPort) {
  for (const char* ok :
       {"localhost", "LocalHost:8323", "127.0.0.1", "127.0.0.1:1", "[::1]", "[::1]:65535"}) {
    EXPECT_TRUE(IsLoopbackHost(ok)) << ok;
  }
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
  EXPECT_FALSE(SameOrigin("null", "localhost:8323"));
}

TEST(ThumbnailFile, NeverLeavesTheThumbnailsFolder) {
  testing::TempDir dir;
  testing::UseTestStore(dir);
  testing::WriteFile(dir.Sub("thumbnails/7.jpg"), "jpeg");
  testing::WriteFile(dir.Sub("store.secret"), "secret");
  EXPECT_EQ(ThumbnailFile("7.jpg"), dir.Sub("thumbnails/7.jpg"));
  for (const char* name : {"8.jpg", "", ".", "..", "../store.secret", "..%2Fstore.secret",
                           "sub/7.jpg", "/etc/passwd"}) {
    EXPECT_EQ(ThumbnailFile(name), "www/images/noImage.png") << name;
  }
}

}  // namespace
}  // namespace vandrel::server
