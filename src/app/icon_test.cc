/*
 * Checks the embedded images and then one animation period against the real clock, recording the
 * frames that the display callback receives.
 */
#include "app/icon.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace vandrel::app {
namespace {

TEST(Icons, FiveEmbeddedPngs) {
  for (int frame = 0; frame < 5; ++frame) {
    std::string_view png = IconPng(frame);
    ASSERT_GT(png.size(), 1000u) << frame;
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << frame;
  }
  EXPECT_TRUE(IconPng(5).empty());
}

TEST(Icons, SyncingAnimatesOnceAndRunningStopsIt) {
  std::mutex mu;
  std::vector<int> shown;
  SetSystrayIconDisplay([&](int frame) {
    std::lock_guard lock(mu);
    shown.push_back(frame);
  });
  SetSystrayIcon("syncing");
  SetSystrayIcon("syncing");  // a second request starts no second animation
  SetSystrayIcon("unknown");
  // At 250 ms a frame, 600 ms leaves time for frames 1, 2 and 3, at about 0, 250 and 500 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  SetSystrayIcon("running");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SetSystrayIconDisplay(nullptr);
  // Joins the worker before mu and shown go out of scope. The animation cannot be restarted in
  // this process afterwards.
  StopSystrayAnimation();

  std::lock_guard lock(mu);
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(shown[0], 1);
  EXPECT_EQ(shown[1], 2);
  EXPECT_EQ(shown[2], 3);
  EXPECT_EQ(shown.back(), 0);
  for (size_t i = 1; i + 1 < shown.size(); ++i) {
    // Zeros are skipped because both Running and the worker may show one. Otherwise each frame
    // follows its predecessor: 4 % 4 + 1 gives 1.
    if (shown[i] != 0) {
      EXPECT_EQ(shown[i], shown[i - 1] % 4 + 1);
    }
  }
}

}  // namespace
}  // namespace vandrel::app
