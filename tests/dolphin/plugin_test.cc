// The Dolphin plugins as Dolphin loads them (the overlay plugin with
// QPluginLoader, the action plugin through KFileItemActions), against the
// bv-finderd of this build on a private session bus and a real bv-vaultfs
// volume.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QIcon>
#include <clocale>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "tests/dolphin/plugin_test_support.h"
#include "tests/support/language_locale.h"
#include "tests/support/menu_tooltips.h"
#include "tests/support/temp_dir.h"
#include "vaultfs/mount/vault_mount.h"
#include "vaultfs/testing/vault_mount_gtest.h"

namespace bv::dolphin::testing {
namespace {

using bv::testing::FinderdClient;
using bv::testing::FinderdSession;
using bv::testing::getAttr;
using bv::testing::setAttr;
using bv::testing::TempDir;
using vaultfs::VaultMount;

constexpr char kStatus[] = "user.bv.isPinned";

// A volume with a pinned and an unpinned file, the service of this build
// on a private bus, and the overlay plugin loaded.
class Plugins : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sanitizedWithThreads()) {
      GTEST_SKIP() << "not run under ThreadSanitizer: Qt, QtDBus and KF5 are not instrumented, "
                      "so their threads' synchronisation is invisible to it and it reports "
                      "races inside Qt; the plugins run under ASan+UBSan and in the default build";
    }
    BV_REQUIRE_VAULTFS();
    ASSERT_EQ(volume_.mount(), "");
    pinned_ = path("pinned.txt");
    unpinned_ = path("unpinned.txt");
    std::ofstream(pinned_) << "pinned";
    std::ofstream(unpinned_) << "unpinned";
    ASSERT_TRUE(setAttr(pinned_, kStatus, "pinned"));
    ASSERT_TRUE(waitUntil([&] { return getAttr(pinned_, kStatus) == "pinned"; }));
    session_ = std::make_unique<FinderdSession>(serviceDirectory());
    ASSERT_TRUE(session_->ok());
    overlays_ = std::make_unique<LoadedOverlayPlugin>();
    ASSERT_NE(overlays_->get(), nullptr) << overlays_->loadError().toStdString();
  }

  void TearDown() override {
    overlays_.reset();
    if (session_) {
      // The service under test is this build's, sanitized like the test: a
      // report in its log fails the test that made it.
      EXPECT_TRUE(session_->stopService());
      EXPECT_TRUE(session_->sanitizerReports().empty()) << session_->log();
    }
    session_.reset();
    volume_.unmount();
  }

  // Where the bus finds services to start: the build's bv-finderd.
  virtual std::string serviceDirectory() { return BV_FINDERD_SERVICE_DIR; }

  std::string path(const std::string& relative) const { return volume_.path(relative).string(); }

  // Asks for the overlays of `file` until they are one image, `expected`.
  bool imageBecomes(const std::string& file, const QByteArray& expected) {
    return waitUntil([&] { return overlayImage(plugin()->getOverlays(urlOf(file))) == expected; });
  }

  KOverlayIconPlugin* plugin() const { return overlays_->get(); }

  VaultMount volume_;
  std::string pinned_;
  std::string unpinned_;
  std::unique_ptr<FinderdSession> session_;
  std::unique_ptr<LoadedOverlayPlugin> overlays_;
};

TEST_F(Plugins, MissAnswersNothingThenOverlaysChangedOnTheGuiThread) {
  OverlayRecorder recorder(plugin());
  // Both misses of this turn of the event loop go out in one request.
  EXPECT_EQ(plugin()->getOverlays(urlOf(pinned_)), QStringList());
  EXPECT_EQ(plugin()->getOverlays(urlOf(unpinned_)), QStringList());
  ASSERT_TRUE(waitUntil(
      [&] { return recorder.count(urlOf(pinned_)) > 0 && recorder.count(urlOf(unpinned_)) > 0; }));
  // Dolphin asks again and gets the service's own image of each status. A
  // service that just started may answer before its badge images are drawn
  // (it serves first): the client tells Dolphin again once it has them.
  EXPECT_TRUE(imageBecomes(pinned_, serviceImage("pinned")));
  EXPECT_TRUE(imageBecomes(unpinned_, serviceImage("unpinned")));
  EXPECT_TRUE(recorder.allOnGuiThread());
  EXPECT_NE(serviceImage("pinned"), serviceImage("unpinned"));
  EXPECT_FALSE(serviceImage("pinned").isEmpty());
}

TEST_F(Plugins, AFeedEventChangesAnOverlay) {
  OverlayRecorder recorder(plugin());
  plugin()->getOverlays(urlOf(unpinned_));
  ASSERT_TRUE(imageBecomes(unpinned_, serviceImage("unpinned")));
  const size_t before = recorder.count(urlOf(unpinned_));
  // Pinned behind the extension's back: only the volume's feed tells.
  ASSERT_TRUE(setAttr(unpinned_, kStatus, "pinned"));
  EXPECT_TRUE(imageBecomes(unpinned_, serviceImage("pinned")));
  EXPECT_GT(recorder.count(urlOf(unpinned_)), before);
  EXPECT_TRUE(recorder.allOnGuiThread());
}

// A path the service would refuse (a ".." component) gets no overlay and is
// not sent: sent, it made the service refuse the whole batch, and the items
// asked in the same turn were never answered.
TEST_F(Plugins, APathTheServiceRefusesSpoilsNoBatch) {
  const std::string dotDot = path("sub/../pinned.txt");
  EXPECT_EQ(plugin()->getOverlays(urlOf(dotDot)), QStringList());
  EXPECT_EQ(plugin()->getOverlays(urlOf(pinned_)), QStringList());
  EXPECT_TRUE(imageBecomes(pinned_, serviceImage("pinned")));
  EXPECT_EQ(plugin()->getOverlays(urlOf(dotDot)), QStringList());
}

TEST_F(Plugins, ItemsOffProductVolumesGetNoOverlay) {
  TempDir elsewhere;
  const std::string off = elsewhere.file("off.txt", "x");
  OverlayRecorder recorder(plugin());
  EXPECT_EQ(plugin()->getOverlays(urlOf(off)), QStringList());
  // An item on the volume asked after it is answered; the one off it is not.
  plugin()->getOverlays(urlOf(pinned_));
  ASSERT_TRUE(imageBecomes(pinned_, serviceImage("pinned")));
  EXPECT_EQ(recorder.count(urlOf(off)), 0u);
  EXPECT_EQ(plugin()->getOverlays(urlOf(off)), QStringList());
  // Not a local file: nothing is asked.
  EXPECT_EQ(plugin()->getOverlays(QUrl(QStringLiteral("sftp://host/x"))), QStringList());
}

TEST_F(Plugins, TheMenuFollowsTheSelection) {
  TempDir elsewhere;
  const std::string off = elsewhere.file("off.txt", "x");
  // bv-vaultfs takes only the four statuses, so an unreadable one needs a
  // volume whose attribute holds any bytes: a tmpfs mounted from
  // "brindleVault" is one, by the mount table.
  bv::testing::TmpfsMount other("brindleVault", "mode=0755");
  ASSERT_TRUE(other.ok());
  const std::string invalid = other.path() + "/not-utf8.txt";
  std::ofstream(invalid) << "x";
  ASSERT_TRUE(setAttr(invalid, kStatus, "\xff\xfe"));
  using Entries = std::vector<std::pair<std::string, bool>>;
  const std::pair<std::string, bool> copy{"Fast Copy To...", true};
  const std::pair<std::string, bool> move{"Fast Move To...", true};
  struct Case {
    const char* name;
    std::vector<std::string> selection;
    Entries expected;
  };
  // The service runs already, as Dolphin's overlays started it: a menu does
  // not wait for it to start.
  ASSERT_FALSE(FinderdClient().badges().empty());
  const Case cases[] = {
      {"pinned", {pinned_}, {{"Unpin", true}, copy, move}},
      {"unpinned", {unpinned_}, {{"Pin", true}, copy, move}},
      {"invalid", {invalid}, {{"Pin", false}, copy, move}},
      {"mixed", {pinned_, unpinned_}, {{"Pin", true}, {"Unpin", true}, copy, move}},
      {"off volume", {off}, {copy, move}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KFileItemActions actions;
    QMenu menu;
    const QMenu* submenu = brindleVaultMenu(c.selection, actions, menu);
    ASSERT_NE(submenu, nullptr);
    EXPECT_EQ(entriesOf(submenu), c.expected);
  }
}

// Each action has a tooltip and a status tip in plain words, as KDE's own
// actions do, and the entry that opens the submenu the Brindle Vault icon
// of the hicolor theme.
TEST_F(Plugins, EachActionHasItsTooltipAndTheEntryItsIcon) {
  ASSERT_FALSE(FinderdClient().badges().empty());
  // The icon theme as Dolphin's platform theme gives it (the tests' minimal
  // platform has none): hicolor, the build tree's share/ first, as bv-finder
  // demo of a build tree has it.
  QIcon::setThemeSearchPaths(
      {QStringLiteral(BV_BUILD_SHARE_DIR "/icons"), QStringLiteral("/usr/share/icons")});
  QIcon::setThemeName(QStringLiteral("hicolor"));
  KFileItemActions actions;
  QMenu menu;
  QMenu* submenu = brindleVaultMenu({pinned_, unpinned_}, actions, menu);
  ASSERT_NE(submenu, nullptr);
  // The plugin's own action that opens the submenu (the submenu's
  // menuAction() is another).
  const QAction* entry = nullptr;
  std::function<void(const QMenu*)> find = [&](const QMenu* in) {
    for (const QAction* action : in->actions()) {
      if (action->menu() == submenu) {
        entry = action;
      } else if (action->menu() != nullptr) {
        find(action->menu());
      }
    }
  };
  find(&menu);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->icon().name().toStdString(), "brindle-vault");
  EXPECT_FALSE(entry->icon().pixmap(16, 16).isNull()) << "the icon is not found in the theme";
  EXPECT_EQ(entry->toolTip().toStdString(),
            bv::testing::expectedMenuTooltips().at("Brindle Vault"));
  std::map<std::string, std::string> expected = bv::testing::expectedMenuTooltips();
  expected.erase("Brindle Vault");
  expected.erase("Reset Pinning");  // not offered for this selection
  std::map<std::string, std::string> tips;
  for (const QAction* action : submenu->actions()) {
    tips[action->text().toStdString()] = action->toolTip().toStdString();
    EXPECT_EQ(action->statusTip(), action->toolTip());
    EXPECT_TRUE(action->icon().isNull()) << action->text().toStdString();
  }
  EXPECT_EQ(tips, expected);
}

// Dolphin may speak another language than the session's service (LANGUAGE
// set for Dolphin alone): the submenu's titles are in Dolphin's language,
// from the catalogues of this build. Qt set the locale; the plugin only
// looks its titles up.
TEST_F(Plugins, TheMenuSpeaksDolphinsLanguage) {
  KFileItemActions actions;
  QMenu menu;
  const QMenu* submenu = nullptr;
  std::vector<std::pair<std::string, bool>> entries;
  {
    const bv::testing::SpokenLanguage de("de");
    ASSERT_TRUE(de.ok());
    submenu = brindleVaultMenu({pinned_, unpinned_}, actions, menu);
    if (submenu != nullptr) {
      entries = entriesOf(submenu);
    }
  }
  ASSERT_NE(submenu, nullptr) << session_->log();
  EXPECT_EQ(entries,
            (std::vector<std::pair<std::string, bool>>{{"Anheften", true},
                                                       {"Anheften aufheben", true},
                                                       {"Schnell kopieren nach...", true},
                                                       {"Schnell verschieben nach...", true}}));
}

// The first right-click of a session: nothing has asked the service yet, so
// the menu's call is what makes the bus start it, and the menu still comes
// within the client's wait.
TEST_F(Plugins, TheFirstRightClickStartsTheServiceAndShowsItsMenu) {
  ASSERT_EQ(FinderdClient().servicePid(), 0) << "the service runs before the right-click";
  KFileItemActions actions;
  QMenu menu;
  const QMenu* submenu = brindleVaultMenu({pinned_}, actions, menu);
  ASSERT_NE(submenu, nullptr) << session_->log();
  EXPECT_EQ(entriesOf(submenu),
            (std::vector<std::pair<std::string, bool>>{
                {"Unpin", true}, {"Fast Copy To...", true}, {"Fast Move To...", true}}));
  EXPECT_GT(FinderdClient().servicePid(), 0);
}

TEST_F(Plugins, PinningFromTheMenuEndsPinned) {
  OverlayRecorder recorder(plugin());
  plugin()->getOverlays(urlOf(unpinned_));
  ASSERT_TRUE(imageBecomes(unpinned_, serviceImage("unpinned")));
  KFileItemActions actions;
  QMenu menu;
  const QMenu* submenu = brindleVaultMenu({unpinned_}, actions, menu);
  ASSERT_NE(submenu, nullptr);
  QAction* pin = actionTitled(submenu, QStringLiteral("Pin"));
  ASSERT_NE(pin, nullptr);
  pin->trigger();
  EXPECT_TRUE(imageBecomes(unpinned_, serviceImage("pinned")));
  EXPECT_EQ(getAttr(unpinned_, kStatus), "pinned");
  EXPECT_TRUE(recorder.allOnGuiThread());
}

// The connections this process holds on the bus.
// The session-bus connections the plugins' client opened in this process:
// it names each "kesto.BrindleVault.dolphin-<n>". Other plugins that
// KFileItemActions loads (every installed one, as on a desktop with
// Dolphin's recommended packages) may open connections of their own, which
// are not this code's to count.
int connectionsOfTheClient() {
  int count = 0;
  for (int n = 1; n <= 64; ++n) {
    if (QDBusConnection(QStringLiteral("kesto.BrindleVault.dolphin-%1").arg(n)).isConnected()) {
      ++count;
    }
  }
  return count;
}

TEST_F(Plugins, BothPluginsShareOneClientAndConnection) {
  plugin()->getOverlays(urlOf(pinned_));
  ASSERT_TRUE(imageBecomes(pinned_, serviceImage("pinned")));
  // The test reaches the plugin's client through the shared library.
  ASSERT_NE(FinderSyncClient::instance(), nullptr);
  EXPECT_EQ(FinderSyncClient::instance()->cachedItems(), 1u);
  EXPECT_EQ(connectionsOfTheClient(), 1);
  KFileItemActions actions;
  QMenu menu;
  ASSERT_NE(brindleVaultMenu({pinned_}, actions, menu), nullptr);
  EXPECT_EQ(connectionsOfTheClient(), 1);
}

// The bus cannot start the service: nothing in its service directory.
class PluginsWithoutActivation : public Plugins {
 protected:
  std::string serviceDirectory() override { return empty_.path(); }
  TempDir empty_;
};

TEST_F(PluginsWithoutActivation, NoServiceLogsOnceThenRecoversWhenItStarts) {
  LogCapture log;
  OverlayRecorder recorder(plugin());
  EXPECT_EQ(plugin()->getOverlays(urlOf(pinned_)), QStringList());
  ASSERT_TRUE(waitUntil([] { return !LogCapture::lines().isEmpty(); }));
  // More misses, a menu: still one line, no overlay, no menu.
  plugin()->getOverlays(urlOf(unpinned_));
  KFileItemActions actions;
  QMenu menu;
  EXPECT_EQ(brindleVaultMenu({pinned_}, actions, menu), nullptr);
  waitUntil([] { return false; }, 300ms);
  EXPECT_EQ(LogCapture::lines().size(), 1) << LogCapture::lines().join(u'\n').toStdString();
  EXPECT_EQ(recorder.events().size(), 0u);

  // The service starts: both items are asked again without Dolphin asking.
  const pid_t service = bv::testing::startFinderd(BV_FINDERD_BINARY, session_->logPath());
  ASSERT_GT(service, 0);
  EXPECT_TRUE(waitUntil(
      [&] { return recorder.count(urlOf(pinned_)) > 0 && recorder.count(urlOf(unpinned_)) > 0; }));
  // The images may come after the answers, from a service that just started.
  EXPECT_TRUE(imageBecomes(pinned_, serviceImage("pinned")));
  EXPECT_TRUE(imageBecomes(unpinned_, serviceImage("unpinned")));
  EXPECT_TRUE(recorder.allOnGuiThread());
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
}

TEST_F(Plugins, ARestartedServiceIsAskedAgain) {
  OverlayRecorder recorder(plugin());
  plugin()->getOverlays(urlOf(pinned_));
  ASSERT_TRUE(imageBecomes(pinned_, serviceImage("pinned")));

  // The service ends: what it answered is forgotten, and Dolphin told.
  const size_t events = recorder.count(urlOf(pinned_));
  ASSERT_TRUE(session_->stopService());
  ASSERT_TRUE(waitUntil([&] { return recorder.count(urlOf(pinned_)) > events; }));
  EXPECT_EQ(recorder.events().back().overlays, QStringList());
  EXPECT_EQ(plugin()->getOverlays(urlOf(pinned_)), QStringList());

  // Another client starts it again; the plugin asks the new one by itself.
  FinderdClient other;
  ASSERT_FALSE(other.badges().empty());
  EXPECT_TRUE(imageBecomes(pinned_, serviceImage("pinned")));
  EXPECT_TRUE(recorder.allOnGuiThread());
}

TEST_F(Plugins, AServiceThatDiesIsStartedAgainByTheClient) {
  plugin()->getOverlays(urlOf(pinned_));
  ASSERT_TRUE(imageBecomes(pinned_, serviceImage("pinned")));
  // Killed outright; nobody else calls it. The client asks again a second
  // later, and the bus starts a new service for it.
  ASSERT_TRUE(session_->stopService(SIGKILL));
  ASSERT_TRUE(waitUntil([&] { return plugin()->getOverlays(urlOf(pinned_)).isEmpty(); }));
  EXPECT_TRUE(imageBecomes(pinned_, serviceImage("pinned")));
}

}  // namespace
}  // namespace bv::dolphin::testing
