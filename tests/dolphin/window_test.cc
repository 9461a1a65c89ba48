// The real Dolphin in a real window: an X server of its own (Xvfb), a
// private session bus that starts the bv-finderd of this build, and the
// plugins of this build on QT_PLUGIN_PATH. Dolphin opens a directory of a
// bv-vaultfs volume holding a pinned, an in-progress and two unpinned
// files; screenshots show the badge colours on the icons in name order,
// and after the test pins the last file through the service, its badge
// turns green.
//
// The screenshots are kept in the build directory (dolphin-window-*.png).
#include <gtest/gtest.h>

#include <string>

#include "tests/dolphin/badge_colours.h"
#include "tests/dolphin/headless_dolphin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window_scene.h"
#include "vaultfs/testing/vault_mount_gtest.h"

namespace bv::dolphin::testing {
namespace {

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    BV_REQUIRE_WINDOW_TOOLS(HeadlessDolphin::missingTools(), "Dolphin");
    BV_REQUIRE_VAULTFS();
  }

  bv::testing::TempDir temp_;
  HeadlessDolphin dolphin_{temp_.path()};
};

TEST_F(Window, ShowsTheBadgesWhereTheItemsAreAndFollowsAPin) {
  bv::testing::showsTheBadgesAndFollowsAPin(
      BV_FINDERD_SERVICE_DIR,
      {.start = [&](const std::string& directory) { return dolphin_.start(directory, 1024, 640); },
       .shoot =
           [&](const std::string& name) {
             const QImage shot =
                 dolphin_.screenshot(std::string(BV_DOLPHIN_SCREENSHOT_DIR) + "/" + name);
             return shot.isNull() ? std::vector<Blob>{} : findBlobs(shot);
           },
       .running = [&] { return dolphin_.running(); },
       .log = [&] { return "Dolphin's log: " + dolphin_.logPath("dolphin"); },
       .screenshotPrefix = "dolphin-window-"});
}

}  // namespace
}  // namespace bv::dolphin::testing
