// A real GTK 3 file manager (BV_FM_PROGRAM: caja or nemo) in a real window:
// an X server of its own (Xvfb), a private session bus that starts the
// bv-finderd of this build, and the extension module of this build as its
// only extension. The file manager opens a directory of a bv-vaultfs volume holding a pinned, an
// in-progress and two unpinned files; screenshots show the emblem colours on the icons in name
// order, and after the test pins the last file through the service, its emblem turns green.
//
// The screenshots are kept in the build directory (<fm>-window-*.png). The
// same source is built once per file manager (tests/gtkfm/fm_tests.cmake).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/gtkfm/headless_gtk3.h"
#include "tests/support/badge_png.h"
#include "tests/support/finderd_service.h"
#include "tests/support/temp_dir.h"
#include "vaultfs/mount/vault_mount.h"
#include "vaultfs/testing/vault_mount_gtest.h"

namespace bv::gtkfm::testing {
namespace {

using namespace std::chrono_literals;
using bv::testing::Blob;
using bv::testing::Colour;
using bv::testing::describe;
using bv::testing::FinderdClient;
using bv::testing::FinderdSession;
using bv::testing::getAttr;
using bv::testing::setAttr;
using bv::testing::TempDir;
using vaultfs::VaultMount;

constexpr char kStatus[] = "user.bv.isPinned";

const host::Gtk3FileManager& fm() {
  return std::string(BV_FM_PROGRAM) == "caja" ? host::caja() : host::nemo();
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = HeadlessGtk3::missingTools(fm(), BV_FM_EXTENSION_DIR);
        !why.empty()) {
      if (bv::testing::runningInCI()) {
        FAIL() << "CI runs the " << fm().name << " window test, but " << why;
      }
      GTEST_SKIP() << why;
    }
    BV_REQUIRE_VAULTFS();
  }

  // Takes screenshots until `good` holds for one (at most `timeout`: a
  // guard, not a measure); keeps the last as `name` in the build directory.
  std::vector<Blob> shootUntil(const std::string& name,
                               const std::function<bool(const std::vector<Blob>&)>& good,
                               std::chrono::seconds timeout = 90s) {
    const std::string path = std::string(BV_FM_SCREENSHOT_DIR) + "/" + BV_FM_PROGRAM + "-" + name;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<Blob> blobs;
    while (std::chrono::steady_clock::now() < deadline) {
      blobs = fm_.x().screenshot(path) ? bv::testing::blobsInPng(path) : std::vector<Blob>{};
      if (good(blobs) || !fm_.running()) {
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
    return blobs;
  }

  TempDir temp_;
  HeadlessGtk3 fm_{fm(), temp_.path()};
};

// The emblems in name order: one colour per file, nullopt for a file
// without a coloured emblem. Files sit left to right in the icon
// view at a fixed pitch, so the blobs of one row at that pitch name them.
using Row = std::vector<std::optional<Colour>>;

std::optional<Row> rowOf(const std::vector<Blob>& blobs, double firstX, double pitch, int count) {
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

TEST_F(Window, ShowsTheEmblemsWhereTheItemsAreAndFollowsAPin) {
  vaultfs::VaultMountOptions options;
  options.delay = 200ms;
  VaultMount volume(options);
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

  FinderdSession session(BV_FINDERD_SERVICE_DIR);
  ASSERT_TRUE(session.ok());
  // The window is wide enough for the four files to sit in one row.
  ASSERT_EQ(fm_.start(volume.root().string(), BV_FM_MODULE, BV_FM_EXTENSION_DIR, 1024, 640), "");

  // First screenshot: green on the first file, yellow on the second, no
  // coloured emblem on the others.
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
  const std::vector<Blob> first = shootUntil("window-1.png", firstState);
  ASSERT_TRUE(firstState(first)) << describe(first) << "\nits log: " << fm_.logPath(BV_FM_PROGRAM);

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
  const std::vector<Blob> second = shootUntil("window-2.png", secondState);
  EXPECT_TRUE(secondState(second)) << describe(second);
  EXPECT_EQ(getAttr(toPin, kStatus), "pinned");

  volume.control("settle");
}

}  // namespace
}  // namespace bv::gtkfm::testing
