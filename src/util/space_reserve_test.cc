#include "util/space_reserve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/testing.h"

namespace vandrel::util {
namespace {

// Blocks the file really holds: a size set without them would hold no room.
uint64_t Allocated(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

TEST(SpaceReserve, HoldsAllocatedRoomUntilGivenBackAndIsMadeAgain) {
  testing::TempDir dir;
  constexpr uint64_t kBytes = 1 << 20;
  SpaceReserve reserve(dir.Sub("reserve"), kBytes);
  EXPECT_EQ(*reserve.Held(), 0u);
  EXPECT_EQ(*reserve.GiveBack(), 0u);

  EXPECT_EQ(*reserve.Fill(), kBytes);
  EXPECT_EQ(*reserve.Held(), kBytes);
  EXPECT_GE(Allocated(reserve.path()), kBytes);
  EXPECT_EQ(*reserve.Fill(), 0u);  // whole already

  EXPECT_EQ(*reserve.GiveBack(), kBytes);
  EXPECT_EQ(*reserve.Held(), 0u);
  EXPECT_EQ(Allocated(reserve.path()), 0u);

  // A part left (a fill that ran short of room) is grown to the whole.
  testing::WriteFile(reserve.path(), std::string(4096, '\0'));
  EXPECT_EQ(*reserve.Fill(), kBytes - 4096);
  EXPECT_GE(Allocated(reserve.path()), kBytes);
}

}  // namespace
}  // namespace vandrel::util
