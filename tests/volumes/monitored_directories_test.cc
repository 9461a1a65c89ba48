/*
 * Checks which directories the extension asks its host to observe, and when it recomputes them.
 * The rescan tests fill a fake mount table, create the extension against it, then compare the
 * host's directory set, the extension's volume paths and the log lines. A change to the table
 * shows up only after a notification has been posted and the queued work has settled. The session
 * bus tests swap in a notification centre backed by a real private D-Bus daemon, or point the bus
 * address at nothing, to cover delivery between processes and the in-process fallback.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/session_bus_notification_center.h"
#include "tests/support/extension_fixture.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using testing::ExtensionEnvironment;
using testing::HostCall;
using testing::TempDir;

std::set<FileURL> dirs(std::initializer_list<std::string> paths) {
  std::set<FileURL> out;
  for (const std::string& p : paths) {
    out.insert(FileURL::fileURLWithPath(p, true));
  }
  return out;
}

TEST(Rescan, ObservesTheRootAndEveryProductVolume) {
  TempDir tmp;
  const std::string a = tmp.dir("VaultA");
  const std::string b = tmp.dir("VaultB");
  const std::string other = tmp.dir("Other");
  // Each pass builds a fresh environment, so the log counts below start from zero and belong to
  // that number of volumes alone.
  for (int volumes = 0; volumes <= 2; ++volumes) {
    ExtensionEnvironment env;
    env.mounts->add("/", "ext4", "/dev/vda");
    env.mounts->add(other, "ext4", "/dev/sdb1");
    if (volumes >= 1) {
      env.mounts->add(a, "fuse.bv-vaultfs", "brindleVault");
    }
    if (volumes >= 2) {
      env.mounts->add(b, "fuse.bv-vaultfs", "brindleVault");
    }
    auto extension = env.create();
    std::set<FileURL> expected = dirs({"/"});
    std::set<std::string> roots;
    if (volumes >= 1) {
      expected.insert(FileURL::fileURLWithPath(a, true));
      roots.insert(a);
    }
    if (volumes >= 2) {
      expected.insert(FileURL::fileURLWithPath(b, true));
      roots.insert(b);
    }
    EXPECT_EQ(env.host->directories(), expected) << volumes;
    EXPECT_EQ(extension->brindleVaultVolumePaths(), roots) << volumes;
    // The root and the ext4 mount are in the table on every pass, hence the 2: with one product
    // volume the log says 3 mounts found, while only two directories are observed.
    EXPECT_TRUE(env.sink->contains("updateMonitoredDirectories: Found " +
                                   std::to_string(2 + volumes) + " total mounted volumes"));
    EXPECT_TRUE(
        env.sink->contains("updateMonitoredDirectories: ✗ Skipping non-Brindle Vault "
                           "volume at " +
                           other));
    // No feed file: each volume falls back to polling, and says so.
    EXPECT_EQ(env.sink->count("(falling back to polling)"), static_cast<size_t>(volumes));
    if (volumes >= 1) {
      EXPECT_TRUE(
          env.sink->contains("updateMonitoredDirectories: ✓ Added Brindle Vault volume "
                             "for monitoring: " +
                             a));
      EXPECT_TRUE(env.sink->contains("startPinfeedReaderForVolume: Failed to open " + a +
                                     "/.zq-pinfeed: No such file or directory (falling back to "
                                     "polling)"));
    }
  }
}

TEST(Rescan, DecidesFromTheMountTableWithoutExaminingAnyMountPoint) {
  // A filesystem that hangs would stall a rescan that looked at its mount
  // point; the table alone tells the product volumes apart.
  TempDir tmp;
  const std::string a = tmp.dir("VaultA");
  ExtensionEnvironment env;
  env.mounts->add("/", "ext4", "/dev/vda");
  // This path is only an entry in the fake table; the test creates no such directory.
  env.mounts->add("/mnt/stuck", "fuse.sshfs", "host:/export");
  env.mounts->add(a, "fuse.bv-vaultfs", "brindleVault");
  auto extension = env.create();
  EXPECT_EQ(env.host->directories(), dirs({"/", a}));
  EXPECT_EQ(extension->brindleVaultVolumePaths(), std::set<std::string>{a});
  EXPECT_EQ(env.mounts->statfsPaths(), std::vector<std::string>{});
}

TEST(Rescan, AnUnmountedVolumeDisappearsAtTheNextRescan) {
  TempDir tmp;
  const std::string a = tmp.dir("VaultA");
  ExtensionEnvironment env;
  env.mounts->add(a, "fuse.bv-vaultfs", "brindleVault");
  auto extension = env.create();
  // The root is expected although this table has no entry for it: it is observed whatever the
  // mounts are.
  EXPECT_EQ(env.host->directories(), dirs({"/", a}));
  // The table has to change before the notification is posted, since the rescan it triggers reads
  // the table as it then stands.
  env.mounts->remove(a);
  env.notifications->postNotification({"kesto.BrindleVault.volume.unmounted", ""}, true);
  env.settle();
  EXPECT_EQ(env.host->directories(), dirs({"/"}));
  EXPECT_TRUE(extension->brindleVaultVolumePaths().empty());
  const std::string list = "directories: (\n    \"/\"\n). (Bundle: kesto.BrindleVault.FinderSync)";
  EXPECT_TRUE(
      env.sink->contains("updateMonitoredDirectories: Successfully set monitoring for 1 " + list));
}

TEST(Rescan, ObservationCallbacksOnlyLog) {
  ExtensionEnvironment env;
  auto extension = env.create();
  // Creating the extension already sets the host's directories once; dropping that call lets the
  // empty list below prove that the callbacks made none.
  env.host->clear();
  extension->beginObservingDirectoryAtURL(FileURL::fileURLWithPath("/mnt/v", true));
  extension->endObservingDirectoryAtURL(FileURL::fileURLWithPath("/mnt/v", true));
  EXPECT_TRUE(env.host->calls().empty());
  EXPECT_TRUE(env.sink->contains("Beginning to observe directory: /mnt/v"));
  EXPECT_TRUE(env.sink->contains("Ending observation of directory: /mnt/v"));
}

TEST(SessionBus, ANotificationFromAnotherProgramTriggersARescan) {
  // Must come before the centre connects, because its constructor publishes the bus address in the
  // environment. Declared first, it is also destroyed last, after the centre and the extension.
  testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon could not be started";
  ExtensionEnvironment env;
  std::string error;
  auto center = SessionBusNotificationCenter::connect(env.dispatch->mainQueuePtr(), &error);
  ASSERT_NE(center, nullptr) << error;
  ExtensionServices services = env.services();
  services.notifications = center;
  auto extension = env.create(services);
  ASSERT_EQ(center->observerCount(), 2u);
  // The baseline for the wait below: creation accounts for one call, so a second one can only come
  // from the signal.
  ASSERT_EQ(env.host->calls(HostCall::Kind::kSetDirectoryURLs).size(), 1u);

  // The child process inherits the private bus address. Its two string arguments are the
  // notification's name and an empty second field, the same pair the in-process tests post.
  const int rc = std::system(
      "dbus-send --session --type=signal /DistributedNotificationCenter "
      "local.DistributedNotificationCenter.Notification "
      "string:kesto.BrindleVault.volume.mounted string:");
  ASSERT_EQ(rc, 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // A successful exit of dbus-send does not mean the signal has arrived, so this polls for up to
  // ten seconds. The queue is drained here on the test's own thread to run what the centre has put
  // there.
  while (env.host->calls(HostCall::Kind::kSetDirectoryURLs).size() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    env.dispatch->mainQueue().drain();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(env.host->calls(HostCall::Kind::kSetDirectoryURLs).size(), 2u);
  EXPECT_TRUE(env.sink->contains(
      "volumeMountedFromApp: ✓ Received custom distributed notification from GUI: "
      "kesto.BrindleVault.volume.mounted"));

  // Teardown unsubscribes: a later notification reaches nobody.
  extension.reset();
  // The test still holds the centre, so its count can be read after the extension is gone.
  EXPECT_EQ(center->observerCount(), 0u);
}

TEST(SessionBus, WithoutABusTheCentreStaysInProcessAndSaysSoOnce) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old == nullptr ? "" : old;
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  ExtensionEnvironment env;
  auto center = makeDistributedNotificationCenter(env.dispatch->mainQueuePtr(), *env.log);
  ASSERT_NE(center, nullptr);
  EXPECT_EQ(env.sink->count("Distributed notifications: no session bus"), 1u);
  int observer = 0;
  int delivered = 0;
  // The address of the local variable serves only as the observer's identity; its value is never
  // used.
  center->addObserver(&observer, "n", [&](const Notification&) { ++delivered; });
  center->postNotification({"n", ""}, true);
  env.settle();
  EXPECT_EQ(delivered, 1);
  // An address that was unset and one that was empty are both restored as unset.
  if (saved.empty()) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  } else {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  }
}

}  // namespace
}  // namespace bv
