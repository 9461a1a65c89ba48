// The scene the window tests of the file managers that draw badges (Dolphin,
// Nautilus, Caja, Nemo) show in a real window: a bv-vaultfs volume holding a
// pinned, an in-progress and two unpinned files, opened by the file manager
// with this build's bv-finderd on the test's private bus. Screenshots show
// the badge colours on the icons in name order; after the scene pins the
// last file through the service, its badge turns green.
//
// Threading: the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/badge_blobs.h"
#include "tests/support/finderd_service.h"
#include "tests/support/temp_dir.h"
#include "vaultfs/mount/vault_mount.h"

namespace bv::testing {

// Skips a window test on a machine that lacks what it needs (`why`, from the
// file manager's missingTools()), but never in CI, where it fails instead.
#define BV_REQUIRE_WINDOW_TOOLS(why, fileManager)                                   \
  do {                                                                              \
    if (const std::string bvWhy = (why); !bvWhy.empty()) {                          \
      if (::bv::testing::runningInCI()) {                                           \
        FAIL() << "CI runs the " << (fileManager) << " window test, but " << bvWhy; \
      }                                                                             \
      GTEST_SKIP() << bvWhy;                                                        \
    }                                                                               \
  } while (false)

// The badges in name order: one colour per file, nullopt for a file without
// a coloured badge. Files sit left to right in the icon view at a fixed
// pitch, so the blobs of one row at that pitch name them.
using Row = std::vector<std::optional<Colour>>;

// Reads `count` icons' badges from `blobs`, given the x of the first file's
// badge and the pitch; nullopt when a blob lies off every icon.
inline std::optional<Row> rowOf(const std::vector<Blob>& blobs,
                                double firstX,
                                double pitch,
                                int count) {
  Row row(count);
  for (const Blob& blob : blobs) {
    const double at = (blob.x - firstX) / pitch;
    const int index = static_cast<int>(std::lround(at));
    if (index < 0 || index >= count || std::abs(at - index) > 0.15) {
      return std::nullopt;
    }
    row[index] = blob.colour;
  }
  return row;
}

// The file manager a scene runs in.
struct SceneWindow {
  // Starts the file manager on `directory` in a window of 1024 x 640, wide
  // enough for the four files to sit in one row: "" or why not.
  std::function<std::string(const std::string& directory)> start;
  // A screenshot kept at `name` in the build directory, and its patches.
  std::function<std::vector<Blob>(const std::string& name)> shoot;
  std::function<bool()> running;
  // Where to look when the first screenshot is not as it should be.
  std::function<std::string()> log;
  // Put before the screenshots' names: "dolphin-window-".
  std::string screenshotPrefix;
};

// Plays the scene in `window` (its screenshots: <prefix>1.png, <prefix>2.png),
// the service started from the bus activation files in `serviceDir`.
inline void showsTheBadgesAndFollowsAPin(const std::string& serviceDir, const SceneWindow& window) {
  constexpr char kStatus[] = "user.bv.isPinned";
  using namespace std::chrono_literals;
  vaultfs::VaultMountOptions options;
  options.delay = 200ms;
  vaultfs::VaultMount volume(options);
  ASSERT_EQ(volume.mount(), "");
  const std::vector<std::string> names = {"1-pinned.txt", "2-in-progress.txt", "3-unpinned.txt",
                                          "4-to-pin.txt"};
  for (const std::string& name : names) {
    std::ofstream(volume.path(name)) << name;
  }
  ASSERT_TRUE(setAttr(volume.path(names[0]), kStatus, "pinned"));
  // The second stays in progress for the whole test; later changes are
  // quick again.
  ASSERT_EQ(volume.control("delay-ms 600000"), "ok");
  ASSERT_TRUE(setAttr(volume.path(names[1]), kStatus, "pinned"));
  ASSERT_EQ(volume.control("delay-ms 200"), "ok");

  FinderdSession session(serviceDir);
  ASSERT_TRUE(session.ok());
  ASSERT_EQ(window.start(volume.root().string()), "");

  const auto shootUntilGood = [&](const std::string& name, const BlobTest& good) {
    return shootUntil([&] { return window.shoot(window.screenshotPrefix + name); }, good,
                      window.running);
  };

  // First screenshot: green on the first file, yellow on the second, no
  // coloured badge on the others.
  double firstX = 0;
  double pitch = 0;
  auto firstState = [&](const std::vector<Blob>& blobs) {
    if (blobs.size() != 2 || blobs[0].colour != Colour::kGreen ||
        blobs[1].colour != Colour::kYellow || std::abs(blobs[0].y - blobs[1].y) > 2) {
      return false;
    }
    firstX = blobs[0].x;
    pitch = blobs[1].x - blobs[0].x;
    return pitch > 16;
  };
  const std::vector<Blob> first = shootUntilGood("1.png", firstState);
  ASSERT_TRUE(firstState(first)) << describe(first) << "\n"
                                 << window.log() << "\nthe service's log:\n"
                                 << session.log();

  // Pin the last file through the service, as the menu would.
  FinderdClient client;
  const std::string toPin = volume.path(names[3]).string();
  std::string pinAction;
  for (const auto& entry : client.menu({toPin})) {
    if (entry.title == "Pin" && entry.enabled) {
      pinAction = entry.action;
    }
  }
  ASSERT_FALSE(pinAction.empty());
  ASSERT_TRUE(client.invoke(pinAction, {toPin}).ok());

  const Row expected = {Colour::kGreen, Colour::kYellow, std::nullopt, Colour::kGreen};
  auto secondState = [&](const std::vector<Blob>& blobs) {
    return rowOf(blobs, firstX, pitch, 4) == std::optional<Row>(expected);
  };
  const std::vector<Blob> second = shootUntilGood("2.png", secondState);
  EXPECT_TRUE(secondState(second)) << describe(second);
  EXPECT_EQ(getAttr(toPin, kStatus), "pinned");

  volume.control("settle");
}

}  // namespace bv::testing
