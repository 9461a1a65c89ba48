// The real Thunar in a real window: an X server of its own (Xvfb), a private
// session bus that starts the bv-finderd of this build, and the Thunar
// extension of this build as Thunar's only extension. Thunar opens a
// directory of a bv-vaultfs volume holding one unpinned file; the test
// selects it, opens its context menu and the "Brindle Vault" submenu from the
// keyboard, picks "Pin", and the file ends pinned. Thunar shows no badges
// (it has no emblem interface for extensions).
//
// The screenshots of the menu and the submenu are kept in the build
// directory (thunar-window-*.png).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/gtkfm/headless_gtk3.h"
#include "tests/support/finderd_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window_scene.h"
#include "vaultfs/mount/vault_mount.h"
#include "vaultfs/testing/vault_mount_gtest.h"

namespace bv::gtkfm::testing {
namespace {

using namespace std::chrono_literals;
using bv::testing::FinderdSession;
using bv::testing::getAttr;
using bv::testing::TempDir;
using vaultfs::VaultMount;

constexpr char kStatus[] = "user.bv.isPinned";

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    BV_REQUIRE_WINDOW_TOOLS(HeadlessGtk3::missingTools(host::thunar(), BV_FM_EXTENSION_DIR),
                            "Thunar");
    BV_REQUIRE_VAULTFS();
  }

  // Sends `keys` (xdotool key names) to the window with the keyboard focus.
  void press(const std::vector<std::string>& keys) {
    std::vector<std::string> argv = {"xdotool", "key", "--delay", "150"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    ASSERT_EQ(thunar_.x().run(argv, nullptr), 0);
  }
  // Waits (at most 10 s: a guard, not a measure) until `count` menus of
  // Thunar's are open (none: until its main window is all there is), one
  // window each beside the main window.
  bool menusOpen(int count) {
    return bv::testing::pollUntil(
        [&] {
          const int windows = thunar_.x().visibleWindows("thunar");
          return count == 0 ? windows == 1 : windows >= 1 + count;
        },
        10s);
  }
  // Closes the open menus, if any, and waits until they are gone.
  void closeMenus() {
    if (thunar_.x().visibleWindows("thunar") > 1) {
      press({"Escape", "Escape", "Escape"});
      EXPECT_TRUE(menusOpen(0));
    }
  }
  void shoot(const std::string& name) {
    EXPECT_TRUE(
        thunar_.x().screenshot(std::string(BV_FM_SCREENSHOT_DIR) + "/thunar-window-" + name));
  }

  TempDir temp_;
  HeadlessGtk3 thunar_{host::thunar(), temp_.path()};
};

TEST_F(Window, TheSubmenuPinsTheSelectedFile) {
  VaultMount volume;
  ASSERT_EQ(volume.mount(), "");
  const std::string toPin = volume.path("to-pin.txt").string();
  std::ofstream(toPin) << "to pin";

  FinderdSession session(BV_FINDERD_SERVICE_DIR);
  ASSERT_TRUE(session.ok());
  ASSERT_EQ(thunar_.start(volume.root().string(), BV_FM_MODULE, BV_FM_EXTENSION_DIR, 800, 600), "");
  // The view has the focus in a new window: select the only file, open its
  // context menu. "Brindle Vault" sits just above the last item
  // (Properties...); its submenu opens on its first item, Pin for an
  // unpinned file. Keys the window takes before it has listed the folder
  // open the folder's menu instead, which has no submenu there: then the
  // menus are closed and the keys sent again.
  bool submenuOpen = false;
  for (int attempt = 0; attempt < 5 && !submenuOpen; ++attempt) {
    closeMenus();
    press({"ctrl+a", "shift+F10"});
    ASSERT_TRUE(menusOpen(1)) << "no context menu; Thunar's log: " << thunar_.logPath("thunar");
    shoot("1-menu.png");
    press({"End", "Up", "Right"});
    submenuOpen = menusOpen(2);
  }
  ASSERT_TRUE(submenuOpen) << "no submenu; Thunar's log: " << thunar_.logPath("thunar");
  shoot("2-submenu.png");
  press({"Return"});

  bv::testing::pollUntil([&] { return getAttr(toPin, kStatus) == "pinned"; }, 30s);
  EXPECT_EQ(getAttr(toPin, kStatus), "pinned") << "Thunar's log: " << thunar_.logPath("thunar");
  volume.control("settle");
}

}  // namespace
}  // namespace bv::gtkfm::testing
