// The overlay plugin against a stand-in for bv-finderd that sends what the
// real service never does: badge images that are FIFOs, links, files
// elsewhere or too big, and BadgesChanged addressed to the client alone.
// The plugin and its client run on the test's thread, as on Dolphin's GUI
// thread; the overlays they hand out are drawn as Dolphin draws them. A
// watchdog ends the process, naming the case, when the thread blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <KIconLoader>
#include <QBuffer>
#include <QDBusConnection>
#include <QImage>
#include <QPixmap>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/dolphin/plugin_test_support.h"
#include "tests/support/fake_finderd.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace bv::dolphin::testing {
namespace {

using bv::testing::FakeFinderd;
using bv::testing::MenuBoundCase;
using bv::testing::menuBoundCases;
using bv::testing::PrivateSessionBus;
using bv::testing::TempDir;
using bv::testing::Watchdog;
using Badge = FakeFinderd::Badge;
using Delivery = FakeFinderd::Delivery;

// A PNG image of `edge` pixels a side.
QByteArray pngImage(int edge) {
  QImage image(edge, edge, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return png;
}

void writeFile(const std::string& path, const QByteArray& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
}

// Draws `overlays` on an icon as Dolphin does: KIconLoader opens each
// overlay by its path (or icon name) on the calling thread. (KDE Frameworks
// 6.5 deprecate drawOverlays for KGuiAddons' KIconUtils, which opens them
// the same way; what is tested is only that they are opened.)
void drawAsDolphin(const QStringList& overlays) {
  QPixmap icon(64, 64);
  icon.fill(Qt::transparent);
  QT_WARNING_PUSH
  QT_WARNING_DISABLE_DEPRECATED
  KIconLoader::global()->drawOverlays(overlays, icon, KIconLoader::Desktop);
  QT_WARNING_POP
}

// The user's runtime directory in a temporary directory, with the service's
// badge folder in it, and a folder outside.
class UntrustedService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sanitizedWithThreads()) {
      GTEST_SKIP() << "not run under ThreadSanitizer: Qt, QtDBus and KF5 are not instrumented";
    }
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) {
      previousRuntime_ = old;
    }
    runtime_ = temp_.dir("run");
    const std::string& runtime = runtime_;
    chmod(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    badges_ = temp_.dir("run/bv-finderd/badges/64");
    outside_ = temp_.dir("outside");
    good_ = pngImage(64);
    writeFile(badges_ + "/good.png", good_);
  }
  void TearDown() override {
    if (previousRuntime_.empty()) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", previousRuntime_.c_str(), 1);
    }
  }

  TempDir temp_;
  std::string previousRuntime_;
  std::string runtime_;  // the user's runtime directory
  std::string badges_;   // <runtime>/bv-finderd/badges/64
  std::string outside_;  // not below the runtime directory
  QByteArray good_;      // the image of badges_/good.png
};

TEST_F(UntrustedService, BadgeImagesThatAreNoPlainSmallFileOfTheServiceShowNoOverlay) {
  ASSERT_EQ(mkfifo((badges_ + "/fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", (badges_ + "/zero.png").c_str()), 0);
  writeFile(outside_ + "/outside.png", good_);
  const std::string badgeRoot = runtime_ + "/bv-finderd/badges";
  ASSERT_EQ(symlink(outside_.c_str(), (badgeRoot + "/linked").c_str()), 0);
  // A PNG header, then more bytes than the client reads.
  writeFile(badges_ + "/oversize.png", good_ + QByteArray(2 * 1024 * 1024, '\0'));
  // A header that declares an image of 100000 pixels a side.
  QByteArray huge = good_.left(33);
  huge[16] = huge[20] = '\x00';
  huge[17] = huge[21] = '\x01';
  huge[18] = huge[22] = '\x86';
  huge[19] = huge[23] = '\xa0';
  writeFile(badges_ + "/huge.png", huge);
  struct Case {
    const char* identifier;
    Badge badge;
    bool shown;
  };
  const Case cases[] = {
      {"good", {"", {{64, badges_ + "/good.png"}}}, true},
      {"fifo", {"", {{64, badges_ + "/fifo.png"}}}, false},
      {"zero", {"", {{64, badges_ + "/zero.png"}}}, false},
      {"outside", {"", {{64, outside_ + "/outside.png"}}}, false},
      {"linked folder", {"", {{64, badgeRoot + "/linked/outside.png"}}}, false},
      {"dot-dot", {"", {{64, badges_ + "/../../../../outside/outside.png"}}}, false},
      {"oversize", {"", {{64, badges_ + "/oversize.png"}}}, false},
      {"huge", {"", {{64, badges_ + "/huge.png"}}}, false},
      {"icon path", {badges_ + "/fifo.png", {}}, false},
      {"themed", {"emblem-favorite", {}}, true},
  };
  std::map<std::string, Badge> table;
  for (const Case& c : cases) {
    table[c.identifier] = c.badge;
  }
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  FakeFinderd fake(table, Delivery::kBroadcast);
  ASSERT_TRUE(fake.ok());
  LogCapture log;
  Watchdog watchdog("the overlay plugin, handed badge images that are no plain small file",
                    std::chrono::seconds(60));
  LoadedOverlayPlugin overlays;
  ASSERT_NE(overlays.get(), nullptr) << overlays.loadError().toStdString();
  OverlayRecorder recorder(overlays.get());
  auto item = [](const Case& c) { return urlOf(std::string("/nowhere/") + c.identifier); };
  for (const Case& c : cases) {
    EXPECT_EQ(overlays->getOverlays(item(c)), QStringList());
  }
  ASSERT_TRUE(waitUntil([&] {
    return std::all_of(std::begin(cases), std::end(cases),
                       [&](const Case& c) { return recorder.count(item(c)) > 0; });
  }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    const QStringList shown = overlays->getOverlays(item(c));
    drawAsDolphin(shown);
    EXPECT_EQ(shown.size(), c.shown ? 1 : 0) << shown.join(u' ').toStdString();
  }
  EXPECT_EQ(overlayImage(overlays->getOverlays(item(cases[0]))), good_);
  EXPECT_EQ(overlays->getOverlays(item(cases[9])), QStringList{QStringLiteral("emblem-favorite")});
  // One line for the table, naming every badge refused.
  ASSERT_EQ(LogCapture::lines().size(), 1) << LogCapture::lines().join(u'\n').toStdString();
  for (const Case& c : cases) {
    EXPECT_EQ(LogCapture::lines().front().contains(QLatin1String(c.identifier)), !c.shown)
        << c.identifier;
  }
}

TEST_F(UntrustedService, BadgesChangedReachesTheClientBroadcastOrAddressedToIt) {
  for (const Delivery delivery : {Delivery::kBroadcast, Delivery::kToCaller}) {
    SCOPED_TRACE(delivery == Delivery::kBroadcast ? "broadcast" : "addressed to the client");
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.ok());
    FakeFinderd fake({{"good", {"", {{64, badges_ + "/good.png"}}}}}, delivery);
    ASSERT_TRUE(fake.ok());
    LoadedOverlayPlugin overlays;
    ASSERT_NE(overlays.get(), nullptr) << overlays.loadError().toStdString();
    const QUrl item = urlOf("/nowhere/good");
    EXPECT_EQ(overlays->getOverlays(item), QStringList());
    EXPECT_TRUE(waitUntil([&] { return overlayImage(overlays->getOverlays(item)) == good_; }, 10s));
    EXPECT_EQ(fake.addressedSignals() > 0, delivery == Delivery::kToCaller);
  }
}

// A service that names a new badge identifier for every item: the client
// keeps no more of them than its cache can index, gives the items past
// that no badge, and the badge it knew still shows.
TEST_F(UntrustedService, EverNewBadgeIdentifiersAreKeptUpToTheCachesBoundOnly) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  FakeFinderd fake({{"good", {"", {{64, badges_ + "/good.png"}}}}}, Delivery::kBroadcast);
  ASSERT_TRUE(fake.ok());
  Watchdog watchdog("the overlay plugin, named ever new badge identifiers",
                    std::chrono::seconds(120));
  LoadedOverlayPlugin overlays;
  ASSERT_NE(overlays.get(), nullptr) << overlays.loadError().toStdString();
  const QUrl good = urlOf("/nowhere/good");
  overlays->getOverlays(good);
  ASSERT_TRUE(waitUntil([&] { return overlayImage(overlays->getOverlays(good)) == good_; }, 10s));
  FinderSyncClient* client = FinderSyncClient::instance();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->badgeIdentifiers(), 1u);

  // The fake answers each item with its name as the identifier; one request
  // and one BadgesChanged carry them all.
  constexpr int kNew = BadgeCache::kMaxBadge + 1000;
  for (int i = 0; i < kNew; ++i) {
    overlays->getOverlays(urlOf("/nowhere/new-" + std::to_string(i)));
  }
  const QUrl last = urlOf("/nowhere/new-" + std::to_string(kNew - 1));
  ASSERT_TRUE(waitUntil([&] { return client->badgeIdentifiers() > BadgeCache::kMaxBadge; }, 60s));
  EXPECT_EQ(client->badgeIdentifiers(), static_cast<size_t>(BadgeCache::kMaxBadge) + 1);
  EXPECT_EQ(overlays->getOverlays(last), QStringList());
  EXPECT_EQ(overlayImage(overlays->getOverlays(good)), good_);
}

// A client of its own on the test's bus (the process's has the default
// settings), with `settings`.
std::unique_ptr<FinderSyncClient> clientWith(FinderSyncClient::Settings settings) {
  static int serial = 0;
  const QString name = QStringLiteral("bv-untrusted-%1").arg(++serial);
  return std::make_unique<FinderSyncClient>(
      QDBusConnection::connectToBus(QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")),
                                    name),
      settings);
}

// Menus past the interface's bounds (entries in all, levels of submenus)
// are refused whole with one log line each; menus at the bounds are taken.
TEST_F(UntrustedService, AMenuPastTheBoundsIsRefusedWholeWithOneLine) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  FinderSyncClient::Settings settings;
  // A wait far beyond the answer's time: the menus are what is tested.
  settings.menuTimeout = 10s;
  for (const MenuBoundCase& c : menuBoundCases()) {
    SCOPED_TRACE(c.name);
    FakeFinderd fake({}, Delivery::kBroadcast, {.menu = c.menu});
    ASSERT_TRUE(fake.ok());
    const std::unique_ptr<FinderSyncClient> client = clientWith(settings);
    LogCapture log;
    const QVector<MenuEntry> menu =
        client->menu(bus::kMenuKindItems, {QByteArrayLiteral("/volume/item")}, QByteArray());
    EXPECT_EQ(fake.menus(), 1u);
    if (c.taken) {
      EXPECT_EQ(static_cast<size_t>(menu.size()), c.menu.size());
      EXPECT_TRUE(LogCapture::lines().isEmpty()) << LogCapture::lines().join(u'\n').toStdString();
    } else {
      EXPECT_TRUE(menu.isEmpty());
      ASSERT_EQ(LogCapture::lines().size(), 1) << LogCapture::lines().join(u'\n').toStdString();
      EXPECT_TRUE(LogCapture::lines().front().contains(QLatin1String("refused the menu")));
    }
  }
}

// A service that does not answer a badge request (stalled, busy) is no
// service gone: a menu is still asked for and answered, and the items of the
// request are asked again after the delay and answered then.
TEST_F(UntrustedService, ARequestNotAnsweredInTimeIsAskedAgain) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  FakeFinderd fake({{"good", {"emblem-favorite", {}}}}, Delivery::kBroadcast,
                   {.unansweredRequests = 1, .menu = {{"Brindle Vault", "", true, -1}}});
  ASSERT_TRUE(fake.ok());
  FinderSyncClient::Settings settings;
  settings.callTimeout = 1s;
  settings.noAnswerRetry = 20ms;
  const std::unique_ptr<FinderSyncClient> client = clientWith(settings);
  LogCapture log;
  const QByteArray good = QByteArrayLiteral("/volume/good");
  EXPECT_EQ(client->overlays(good), QStringList());
  // Its request times out.
  ASSERT_TRUE(waitUntil([] { return !LogCapture::lines().isEmpty(); }));
  EXPECT_EQ(client->menu(bus::kMenuKindItems, {good}, QByteArray()).size(), 1);
  EXPECT_EQ(fake.menus(), 1u);
  EXPECT_TRUE(waitUntil(
      [&] { return client->overlays(good) == QStringList{QStringLiteral("emblem-favorite")}; }));
  EXPECT_EQ(fake.requests(), 2u);
  const QString lines = LogCapture::lines().join(u'\n');
  EXPECT_EQ(LogCapture::lines().size(), 2) << lines.toStdString();
  EXPECT_TRUE(lines.contains(QLatin1String("does not answer"))) << lines.toStdString();
  EXPECT_TRUE(lines.contains(QLatin1String("answers again"))) << lines.toStdString();
}

// An owner of the service's name that named more badge identifiers than the
// client keeps, then left: the badges of the service that follows it show,
// its identifiers interned afresh.
TEST_F(UntrustedService, TheIdentifiersOfAnOwnerThatLeftAreForgotten) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  Watchdog watchdog("a client named ever new badge identifiers by an owner that left",
                    std::chrono::seconds(120));
  FinderSyncClient::Settings settings;
  settings.restartDelay = 1ms;
  const std::unique_ptr<FinderSyncClient> client = clientWith(settings);
  const QByteArray good = QByteArrayLiteral("/nowhere/good");
  {
    // Answers each item with its last name as the identifier.
    FakeFinderd passing({}, Delivery::kBroadcast);
    ASSERT_TRUE(passing.ok());
    for (int i = 0; i < 40000; ++i) {
      client->overlays("/nowhere/new-" + QByteArray::number(i));
    }
    client->overlays(good);
    ASSERT_TRUE(waitUntil(
        [&] { return client->badgeIdentifiers() > static_cast<size_t>(BadgeCache::kMaxBadge); },
        60s));
  }
  FakeFinderd next({{"good", {"emblem-favorite", {}}}}, Delivery::kBroadcast);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(waitUntil(
      [&] { return client->overlays(good) == QStringList{QStringLiteral("emblem-favorite")}; },
      60s));
}

}  // namespace
}  // namespace bv::dolphin::testing
