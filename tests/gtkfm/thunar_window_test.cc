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
#include <thread>
#include <vector>

#include "tests/gtkfm/headless_gtk3.h"
#include "tests/support/finderd_service.h"
#include "tests/support/temp_dir.h"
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
    if (const std::string why = HeadlessGtk3::missingTools(host::thunar(), BV_FM_EXTENSION_DIR);
        !why.empty()) {
      if (bv::testing::runningInCI()) {
        FAIL() << "CI runs the Thunar window test, but " << why;
      }
      GTEST_SKIP() << why;
    }
    BV_REQUIRE_VAULTFS();
  }

  // Sends `keys` (xdotool key names) to the window with the keyboard focus.
  void press(const std::vector<std::string>& keys) {
    std::vector<std::string> argv = {"xdotool", "key", "--delay", "150"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    ASSERT_EQ(thunar_.x().run(argv, nullptr), 0);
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
  // context menu.
  std::this_thread::sleep_for(1s);
  press({"ctrl+a", "shift+F10"});
  std::this_thread::sleep_for(1s);
  shoot("1-menu.png");
  // "Brindle Vault" sits just above the last item (Properties...); its
  // submenu opens on its first item, Pin for an unpinned file.
  press({"End", "Up", "Right"});
  std::this_thread::sleep_for(1s);
  shoot("2-submenu.png");
  press({"Return"});

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (getAttr(toPin, kStatus) != "pinned" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(getAttr(toPin, kStatus), "pinned") << "Thunar's log: " << thunar_.logPath("thunar");
  volume.control("settle");
}

}  // namespace
}  // namespace bv::gtkfm::testing
