// The real Thunar in a real window: an X server of its own (Xvfb), a private
// session bus that starts the bv-finderd of this build, and the Thunar
// extension of this build as Thunar's only extension. Thunar opens a
// directory of a bv-vaultfs volume holding one unpinned file; the test
// selects it, opens its context menu and the "Brindle Vault" submenu from the
// keyboard, picks "Pin", and the file ends pinned. Thunar shows no badges
// (it has no emblem interface for extensions), so the desktop's notices are
// how its users hear what a command came to: the notices tests pick Fast
// Copy To... with no application for it, Pin for 2,000 files, and Pin on a
// volume that refuses it, and read what the notification service on
// Thunar's session bus received.
//
// The screenshots of the menu and the submenu are kept in the build
// directory (thunar-window-*.png).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/gtkfm/headless_gtk3.h"
#include "tests/support/finderd_service.h"
#include "tests/support/notification_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window_scene.h"
#include "vaultfs/mount/vault_mount.h"
#include "vaultfs/testing/vault_mount_gtest.h"

namespace bv::gtkfm::testing {
namespace {

using namespace std::chrono_literals;
using bv::testing::FinderdSession;
using bv::testing::getAttr;
using bv::testing::NotificationService;
using bv::testing::NotifyCall;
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
  // Selects every file in the view and opens the "Brindle Vault" submenu of
  // their context menu (the context menu's screenshot kept as `menuShot`).
  // The view has the focus in a new window. "Brindle Vault" sits just above
  // the last item (Properties...); its submenu opens on its first item, Pin
  // for unpinned files. Keys the window takes before it has listed the
  // folder open the folder's menu instead, and a menu asked for while the
  // service is still starting (or examining a large selection) comes
  // without the submenu: then the menus are closed and the keys sent again,
  // as a user would.
  void openTheSubmenu(const std::string& menuShot) {
    bool submenuOpen = false;
    for (int attempt = 0; attempt < 5 && !submenuOpen; ++attempt) {
      closeMenus();
      press({"ctrl+a", "shift+F10"});
      ASSERT_TRUE(menusOpen(1)) << "no context menu; Thunar's log: " << thunar_.logPath("thunar");
      shoot(menuShot);
      press({"End", "Up", "Right"});
      submenuOpen = menusOpen(2);
    }
    ASSERT_TRUE(submenuOpen) << "no submenu; Thunar's log: " << thunar_.logPath("thunar");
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
  ASSERT_NO_FATAL_FAILURE(openTheSubmenu("1-menu.png"));
  shoot("2-submenu.png");
  press({"Return"});

  bv::testing::pollUntil([&] { return getAttr(toPin, kStatus) == "pinned"; }, 30s);
  EXPECT_EQ(getAttr(toPin, kStatus), "pinned") << "Thunar's log: " << thunar_.logPath("thunar");
  volume.control("settle");
}

// What the user hears of a command picked in the submenu: the notices the
// desktop's notification service (the test's own, on Thunar's session bus)
// receives. The user's associations are the test's own: no application
// takes Fast Copy's hand-off.
struct NoticeCase {
  const char* name;
  int files;
  bool refuseWrites;  // the volume refuses every status change
  // The keys that pick the item, from the submenu's first (Pin).
  std::vector<std::string> pick;
  // What is wrong with the notices received so far; "" once they are as
  // the user should see them.
  std::function<std::string(const std::vector<NotifyCall>&)> wrong;
};

void PrintTo(const NoticeCase& c, std::ostream* out) {
  *out << c.name;
}

std::string describe(const std::vector<NotifyCall>& calls) {
  std::string text;
  for (const NotifyCall& call : calls) {
    const auto value = call.hints.find("value");
    text += "\n  #" + std::to_string(call.answeredId) + " (replaces " +
            std::to_string(call.replacesId) + ") \"" + call.summary + "\" / \"" + call.body + "\"";
    if (value != call.hints.end()) {
      text += " value " + std::to_string(std::get<int64_t>(value->second));
    }
  }
  return text.empty() ? " none" : text;
}

// The one notice whose summary is `summary`, or why not.
std::string oneNotice(const std::vector<NotifyCall>& calls,
                      const std::string& summary,
                      const std::string& inBody) {
  for (const NotifyCall& call : calls) {
    if (call.summary == summary) {
      return call.body.find(inBody) != std::string::npos
                 ? ""
                 : "\"" + summary + "\" does not say \"" + inBody + "\"";
    }
  }
  return "no notice \"" + summary + "\"";
}

// One notice whose progress rises to its end, `endSummary`, updated in
// place.
std::string progressToItsEnd(const std::vector<NotifyCall>& calls, const std::string& endSummary) {
  if (calls.empty() || calls.back().summary != endSummary) {
    return "no notice \"" + endSummary + "\" last";
  }
  int last = -1;
  for (const NotifyCall& call : calls) {
    if (&call != &calls.front() && call.replacesId != calls.front().answeredId) {
      return "not one notice updated in place";
    }
    const auto value = call.hints.find("value");
    if (value == call.hints.end()) {
      return "a notice without progress";
    }
    const int now = static_cast<int>(std::get<int64_t>(value->second));
    if (now < last) {
      return "the progress went back";
    }
    last = now;
  }
  if (calls.size() < 2 || std::get<int64_t>(calls.front().hints.at("value")) == 100) {
    return "no progress before the end";
  }
  return last == 100 ? "" : "the end is not at 100";
}

class Notices : public Window, public ::testing::WithParamInterface<NoticeCase> {
 protected:
  void SetUp() override {
    Window::SetUp();
    setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  TempDir config_;
};

TEST_P(Notices, TheDesktopTellsWhatACommandCameTo) {
  const NoticeCase& c = GetParam();
  vaultfs::VaultMountOptions options;
  options.delay = 0ms;
  VaultMount volume(options);
  ASSERT_EQ(volume.mount(), "");
  std::vector<std::string> files;
  for (int i = 0; i < c.files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.txt", i);
    files.push_back(volume.path(name).string());
    std::ofstream(files.back()) << name;
  }
  FinderdSession session(BV_FINDERD_SERVICE_DIR);
  ASSERT_TRUE(session.ok());
  NotificationService notices;
  ASSERT_TRUE(notices.ok());
  ASSERT_EQ(thunar_.start(volume.root().string(), BV_FM_MODULE, BV_FM_EXTENSION_DIR, 800, 600), "");
  ASSERT_NO_FATAL_FAILURE(openTheSubmenu(std::string("notices-") + c.name + "-1-menu.png"));
  if (c.refuseWrites) {
    ASSERT_EQ(volume.control("refuse-writes EIO"), "ok");
  }
  if (!c.pick.empty()) {
    press(c.pick);
  }
  shoot(std::string("notices-") + c.name + "-2-picked.png");
  press({"Return"});

  notices.waitFor([&](const std::vector<NotifyCall>& calls) { return c.wrong(calls).empty(); },
                  60s);
  const std::vector<NotifyCall> calls = notices.calls();
  EXPECT_EQ(c.wrong(calls), "") << "the notices:" << describe(calls) << "\nthe service's log:\n"
                                << session.log();
  volume.control("refuse-writes off");
  volume.control("settle");
}

INSTANTIATE_TEST_SUITE_P(
    Window,
    Notices,
    ::testing::Values(NoticeCase{"FastCopyWithNoApplication",
                                 1,
                                 false,
                                 {"Down"},
                                 [](const std::vector<NotifyCall>& calls) {
                                   return oneNotice(calls,
                                                    "Fast Copy needs the Brindle Vault application",
                                                    "Install the Brindle Vault application");
                                 }},
                      NoticeCase{"PinOf2000Files",
                                 2000,
                                 false,
                                 {},
                                 [](const std::vector<NotifyCall>& calls) {
                                   return progressToItsEnd(calls, "Pinned 2,000 items");
                                 }},
                      NoticeCase{"PinWithFailures",
                                 2,
                                 true,
                                 {},
                                 [](const std::vector<NotifyCall>& calls) {
                                   return oneNotice(calls, "Could not pin 2 items", "f0000.txt: ");
                                 }}),
    [](const ::testing::TestParamInfo<NoticeCase>& param) { return param.param.name; });

}  // namespace
}  // namespace bv::gtkfm::testing
