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

#include <QtGlobal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/dolphin/badge_colours.h"
#include "tests/dolphin/headless_dolphin.h"
#include "tests/support/finderd_service.h"
#include "tests/support/language_locale.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window_scene.h"
#include "vaultfs/mount/vault_mount.h"
#include "vaultfs/testing/vault_mount_gtest.h"

namespace bv::dolphin::testing {
namespace {

using namespace std::chrono_literals;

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

// Dolphin started in German (LANGUAGE=de for Dolphin alone; the bus and the
// service keep the test's environment): the "Brindle Vault" submenu of the
// folder's context menu shows its titles in German, and its first item,
// "Anheften", pins the folder. The screenshots of the menu and the submenu
// are kept (dolphin-window-german-*.png).
TEST_F(Window, ShowsTheSubmenuInDolphinsLanguage) {
#if QT_VERSION_MAJOR >= 6
  // The keyboard path to the submenu below is Dolphin 22's context menu;
  // Dolphin 25's is laid out otherwise, and its German titles are checked
  // through the plugin's entry points (Plugins.TheMenuSpeaksDolphinsLanguage).
  GTEST_SKIP() << "the keyboard path to the submenu is Dolphin 22's (KDE Frameworks 5)";
#endif
  vaultfs::VaultMount volume;
  ASSERT_EQ(volume.mount(), "");
  const std::filesystem::path folder = volume.path("Ordner");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "datei.txt") << "to pin";
  bv::testing::FinderdSession session(BV_FINDERD_SERVICE_DIR);
  ASSERT_TRUE(session.ok());
  DolphinLaunch launch;
  // C.UTF-8: gettext ignores LANGUAGE in the "C" locale.
  launch.environment = {{"LANG", bv::testing::languageLocale()}, {"LANGUAGE", "de"}};
  bv::testing::TempDir work;
  HeadlessDolphin dolphin(work.path(), launch);
  ASSERT_EQ(dolphin.start(folder.string(), 1024, 640), "");
  const bv::testing::XServer& x = dolphin.x();
  auto press = [&](const std::vector<std::string>& keys) {
    std::vector<std::string> argv = {"xdotool", "key", "--delay", "150"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    ASSERT_EQ(x.run(argv, nullptr), 0);
  };
  // Waits (at most `guard`: not a measure) until `count` menus are
  // open beside the main window (none: until it is all there is).
  auto menusOpen = [&](int count, std::chrono::seconds guard) {
    return bv::testing::pollUntil(
        [&] {
          const int windows = x.visibleWindows("dolphin");
          return count == 0 ? windows == 1 : windows >= 1 + count;
        },
        guard);
  };
  auto shoot = [&](const std::string& name) {
    EXPECT_FALSE(
        dolphin
            .screenshot(std::string(BV_DOLPHIN_SCREENSHOT_DIR) + "/dolphin-window-german-" + name)
            .isNull());
  };
  // With nothing selected, the Menu key opens the shown folder's context
  // menu. "Brindle Vault" is the last item with a submenu, just above the
  // last item (Eigenschaften); its submenu opens on its first item,
  // Anheften for an unpinned folder. From the last item, Up until Right
  // opens a submenu: Qt's menu may take the first Up before it moves. Keys
  // the window takes before it has listed the folder may be lost: then the
  // menus are closed and the keys sent again.
  bool submenuOpen = false;
  for (int attempt = 0; attempt < 5 && !submenuOpen; ++attempt) {
    if (x.visibleWindows("dolphin") > 1) {
      press({"Escape", "Escape", "Escape"});
      ASSERT_TRUE(menusOpen(0, 10s));
    }
    press({"Escape", "Menu"});
    if (!menusOpen(1, 10s)) {
      continue;
    }
    shoot("1-menu.png");
    press({"End"});
    for (int up = 0; up < 3 && !submenuOpen; ++up) {
      press({"Up", "Right"});
      submenuOpen = menusOpen(2, 2s);
    }
  }
  ASSERT_TRUE(submenuOpen) << "no submenu; Dolphin's log: " << dolphin.logPath("dolphin");
  shoot("2-submenu.png");
  press({"Return"});
  constexpr char kStatus[] = "user.bv.isPinned";
  bv::testing::pollUntil([&] { return bv::testing::getAttr(folder, kStatus) == "pinned"; }, 30s);
  EXPECT_EQ(bv::testing::getAttr(folder, kStatus), "pinned")
      << "Dolphin's log: " << dolphin.logPath("dolphin");
  volume.control("settle");
}

}  // namespace
}  // namespace bv::dolphin::testing
