#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/session_bus_notification_center.h"
#include "tests/support/extension_fixture.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using testing::ExtensionEnvironment;
using testing::TempDir;

TEST(PinningErrorReport, AppendsLinesAndAnnouncesThemOnTheSessionBus) {
  testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  TempDir tmp;
  const std::string container = tmp.dir("group");
  ExtensionEnvironment env;
  env.container = std::make_shared<FixedSharedContainer>(container);
  std::string error;
  auto extensionCenter =
      SessionBusNotificationCenter::connect(env.dispatch->mainQueuePtr(), &error);
  ASSERT_NE(extensionCenter, nullptr) << error;
  ExtensionServices services = env.services();
  services.notifications = extensionCenter;
  auto extension = env.create(services);

  // The companion application's side: another connection, listening.
  Dispatcher companionDispatch;
  auto companion = SessionBusNotificationCenter::connect(companionDispatch.mainQueuePtr(), &error);
  ASSERT_NE(companion, nullptr) << error;
  int received = 0;
  int observer = 0;
  companion->addObserver(&observer, "kesto.BrindleVault.pinning.error", [&](const Notification& n) {
    ++received;
    EXPECT_EQ(n.object, "");
  });
  auto waitForReceived = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received < n && std::chrono::steady_clock::now() < deadline) {
      companionDispatch.mainQueue().drain();
      std::this_thread::sleep_for(1ms);
    }
    return received >= n;
  };

  extension->notifyMainAppOfPinningErrors({"report.pdf: File does not exist"}, "pinned");
  EXPECT_EQ(testing::readFile(container + "/pinning_errors"),
            "Error setting to pinned: report.pdf: File does not exist\n");
  ASSERT_TRUE(waitForReceived(1));

  extension->notifyMainAppOfPinningErrors(
      {"a: Failed to set extended attribute", "two\nlines: File does not exist"}, "parent pinned");
  EXPECT_EQ(testing::readFile(container + "/pinning_errors"),
            "Error setting to pinned: report.pdf: File does not exist\n"
            "Error setting to parent pinned: a: Failed to set extended attribute\n"
            "Error setting to parent pinned: two\nlines: File does not exist\n");
  ASSERT_TRUE(waitForReceived(2));

  extension->notifyMainAppOfPinningErrors({}, "pinned");  // nothing at all
  std::this_thread::sleep_for(50ms);
  companionDispatch.mainQueue().drain();
  EXPECT_EQ(received, 2);
  companion->removeObserver(&observer);
}

TEST(PinningErrorReport, FailuresAreLoggedAndNotAnnounced) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::optional<std::string> container;
    std::string message;
  };
  const std::string blocked = tmp.dir("blocked");
  tmp.dir("blocked/pinning_errors");  // a directory where the file should be
  const Case cases[] = {
      {"no container", std::nullopt, "⚠️ Unable to access shared container for pinning errors"},
      {"file cannot be opened", blocked,
       "⚠️ Failed opening pinning error stream: Is a directory"},
  };
  for (const Case& c : cases) {
    ExtensionEnvironment env;
    env.container = std::make_shared<FixedSharedContainer>(c.container);
    auto extension = env.create();
    int notified = 0;
    env.notifications->addObserver(&notified, "kesto.BrindleVault.pinning.error",
                                   [&](const Notification&) { ++notified; });
    env.sink->clear();
    extension->notifyMainAppOfPinningErrors({"x: y"}, "pinned");
    env.settle();
    EXPECT_EQ(env.sink->messages(), std::vector<std::string>{c.message}) << c.name;
    EXPECT_EQ(notified, 0) << c.name;
    env.notifications->removeObserver(&notified);
  }
}

TEST(SharedContainer, FollowsTheXdgDirectoriesAndIsPrivate) {
  TempDir tmp;
  struct Case {
    const char* dataHome;
    const char* home;
    std::optional<std::string> expected;
  };
  const std::string data = tmp / "data";
  const std::string home = tmp / "home";
  const Case cases[] = {
      {data.c_str(), home.c_str(), data + "/group.x"},
      {nullptr, home.c_str(), home + "/.local/share/group.x"},
      {"relative/ignored", home.c_str(), home + "/.local/share/group.x"},
      {nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    XdgSharedContainer container([&c](const char* name) -> const char* {
      if (std::string(name) == "XDG_DATA_HOME") {
        return c.dataHome;
      }
      if (std::string(name) == "HOME") {
        return c.home;
      }
      return nullptr;
    });
    EXPECT_EQ(container.containerPathForGroup("group.x"), c.expected);
    if (c.expected) {
      struct stat st {};
      ASSERT_EQ(stat(c.expected->c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    EXPECT_EQ(container.containerPathForGroup("../escape"), std::nullopt);
  }
}

}  // namespace
}  // namespace bv
