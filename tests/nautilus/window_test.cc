// The real Nautilus in a real window: an X server of its own (Xvfb), a
// private session bus that starts the bv-finderd of this build, and the
// extension module of this build as Nautilus's only extension. Nautilus
// opens a directory of a bv-vaultfs volume holding a pinned, an in-progress
// and two unpinned files; screenshots show the emblem colours on the icons
// in name order, and after the test pins the last file through the service,
// its emblem turns green.
//
// The screenshots are kept in the build directory (nautilus-window-*.png).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/nautilus/headless_nautilus.h"
#include "tests/support/badge_png.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window_scene.h"
#include "vaultfs/testing/vault_mount_gtest.h"

namespace bv::nautilus::testing {
namespace {

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    BV_REQUIRE_WINDOW_TOOLS(HeadlessNautilus::missingTools(), "Nautilus");
    BV_REQUIRE_VAULTFS();
  }

  bv::testing::TempDir temp_;
  HeadlessNautilus nautilus_{temp_.path()};
};

TEST_F(Window, ShowsTheEmblemsWhereTheItemsAreAndFollowsAPin) {
  bv::testing::showsTheBadgesAndFollowsAPin(
      BV_FINDERD_SERVICE_DIR,
      {.start =
           [&](const std::string& directory) {
             return nautilus_.start(directory, BV_NAUTILUS_MODULE, 1024, 640);
           },
       .shoot =
           [&](const std::string& name) {
             const std::string path = std::string(BV_NAUTILUS_SCREENSHOT_DIR) + "/" + name;
             // GNOME Files 44 and later draw emblems dimmed (at 55%).
             const double opacity = BV_NAUTILUS_MAJOR_VERSION >= 44 ? 0.55 : 1.0;
             return nautilus_.x().screenshot(path) ? bv::testing::blobsInPng(path, opacity)
                                                   : std::vector<bv::testing::Blob>{};
           },
       .running = [&] { return nautilus_.running(); },
       .log = [&] { return "the end of Nautilus's log:\n" + nautilus_.logTail("nautilus"); },
       .screenshotPrefix = "nautilus-window-"});
}

}  // namespace
}  // namespace bv::nautilus::testing
