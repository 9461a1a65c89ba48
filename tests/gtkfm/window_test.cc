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

#include <string>
#include <vector>

#include "tests/gtkfm/headless_gtk3.h"
#include "tests/support/badge_png.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window_scene.h"
#include "vaultfs/testing/vault_mount_gtest.h"

namespace bv::gtkfm::testing {
namespace {

const host::Gtk3FileManager& fm() {
  return std::string(BV_FM_PROGRAM) == "caja" ? host::caja() : host::nemo();
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    BV_REQUIRE_WINDOW_TOOLS(HeadlessGtk3::missingTools(fm(), BV_FM_EXTENSION_DIR), fm().name);
    BV_REQUIRE_VAULTFS();
  }

  bv::testing::TempDir temp_;
  HeadlessGtk3 fm_{fm(), temp_.path()};
};

TEST_F(Window, ShowsTheEmblemsWhereTheItemsAreAndFollowsAPin) {
  bv::testing::showsTheBadgesAndFollowsAPin(
      BV_FINDERD_SERVICE_DIR,
      {.start =
           [&](const std::string& directory) {
             return fm_.start(directory, BV_FM_MODULE, BV_FM_EXTENSION_DIR, 1024, 640);
           },
       .shoot =
           [&](const std::string& name) {
             const std::string path = std::string(BV_FM_SCREENSHOT_DIR) + "/" + name;
             return fm_.x().screenshot(path) ? bv::testing::blobsInPng(path)
                                             : std::vector<bv::testing::Blob>{};
           },
       .running = [&] { return fm_.running(); },
       .log = [&] { return "its log: " + fm_.logPath(BV_FM_PROGRAM); },
       .screenshotPrefix = std::string(BV_FM_PROGRAM) + "-window-"});
}

}  // namespace
}  // namespace bv::gtkfm::testing
