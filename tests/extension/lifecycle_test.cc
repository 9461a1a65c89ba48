/*
 * Checks the extension object from creation to teardown: what it registers with the host and logs,
 * which thread and observers it starts, and what is left when it is gone. Each test builds its own
 * ExtensionEnvironment, creates the object, then reads the calls, messages and sleeps the
 * environment recorded. Two waits make those reads dependable: settle() lets queued work run, and
 * waitForSleepers() holds until a monitor has finished a pass and sleeps on the test clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "status/pinning_states.h"
#include "tests/support/extension_fixture.h"
#include "tests/support/threads.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using testing::ExtensionEnvironment;
using testing::HostCall;

TEST(ExtensionLifecycle, InitialisesInOrder) {
  ExtensionEnvironment env;
  auto extension = env.create();
  ASSERT_NE(extension, nullptr);
  env.settle();

  const std::vector<HostCall> calls = env.host->calls();
  // Six calls are indexed below: 0 to 4 are the badge images and 5 is the directories. The
  // assertion stops the test before a short vector is read past its end.
  ASSERT_GE(calls.size(), 6u);
  const std::vector<std::string> expected = {"unpinned", "in progress", "pinned", "parent pinned",
                                             "invalid"};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(calls[i].kind, HostCall::Kind::kSetBadgeImage);
    EXPECT_EQ(calls[i].identifier, expected[i]);
    EXPECT_EQ(calls[i].label, expected[i]);
    EXPECT_EQ(calls[i].image, badgesForPinningStates().at(expected[i]));
  }
  // Then the first scan hands the host its directories.
  EXPECT_EQ(calls[5].kind, HostCall::Kind::kSetDirectoryURLs);
  EXPECT_TRUE(calls[5].directories.contains(FileURL::fileURLWithPath("/", true)));

  // The launch line comes first; the subscription line after the scan.
  const std::vector<std::string> messages = env.sink->messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(std::regex_match(messages.front(),
                               std::regex(R"(-\[BrindleVaultFinderSync init\] launched from )"
                                          R"(kesto\.BrindleVault\.FinderSync ; compiled at )"
                                          R"(\d\d:\d\d:\d\d)")))
      << messages.front();
  EXPECT_EQ(messages.back(), "init: Registering for volume notifications from GUI...");

  // Every member exists; the monitor runs under its name and class.
  EXPECT_NE(extension->inProgressFiles(), nullptr);
  EXPECT_NE(extension->activePinfeedReaders(), nullptr);
  auto monitor = extension->monitorPinningStatus();
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->name(), "monitorPinningStatus");
  EXPECT_EQ(monitor->qualityOfService(), QualityOfService::kBackground);
  EXPECT_TRUE(env.clock->waitForSleepers(1));  // first pass done, now sleeping
  EXPECT_EQ(env.notifications->observerCount(), 2u);
}

TEST(ExtensionLifecycle, TwoObjectsShareTablesButRegisterAndMonitorTwice) {
  ExtensionEnvironment env;
  auto first = env.create();
  auto second = env.create();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const auto registrations = env.host->calls(HostCall::Kind::kSetBadgeImage);
  ASSERT_EQ(registrations.size(), 10u);
  // The objects are created one after the other, so call 0 pairs with call 5 and call 4 with call
  // 9.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(registrations[i].identifier, registrations[i + 5].identifier);
    EXPECT_EQ(registrations[i].image, registrations[i + 5].image);  // built once
  }
  EXPECT_NE(first->monitorPinningStatus(), second->monitorPinningStatus());
  EXPECT_TRUE(env.clock->waitForSleepers(2));
}

TEST(ExtensionLifecycle, BaseInitialisationThatYieldsNothingDoesNothing) {
  ExtensionEnvironment env;
  const int threadsBefore = testing::threadCount();
  ExtensionServices services = env.services();
  // Only this local copy loses its host, which is why the test calls create() itself and not
  // env.create().
  services.host = nullptr;
  EXPECT_EQ(BrindleVaultFinderSync::create(services), nullptr);
  EXPECT_TRUE(env.sink->lines().empty());
  EXPECT_EQ(env.bundle->fetches.load(), 0);
  EXPECT_EQ(env.notifications->observerCount(), 0u);
  EXPECT_EQ(env.clock->sleepsStarted(), 0);
  EXPECT_EQ(testing::threadCount(), threadsBefore);
}

TEST(ExtensionLifecycle, DisabledDefaultLevelSkipsTheLaunchLineAndTheBundleLookUp) {
  ExtensionEnvironment env(LogConfig{.defaultEnabled = false, .debugEnabled = false});
  auto extension = env.create();
  ASSERT_NE(extension, nullptr);
  EXPECT_TRUE(env.sink->lines().empty());
  // Looking up the bundle serves the launch line, so a level that is off has to save that work
  // too.
  EXPECT_EQ(env.bundle->fetches.load(), 0);
}

TEST(ExtensionLifecycle, TeardownCancelsTheMonitorAndLeavesNoThreadOrObserver) {
  ExtensionEnvironment env;
  const int threadsBefore = testing::threadCount();
  auto extension = env.create();
  // This shared pointer keeps the Thread object readable after the extension is reset.
  std::shared_ptr<Thread> monitor = extension->monitorPinningStatus();
  // The monitor must be asleep before the reset; otherwise the sleep count of 1 below would depend
  // on timing.
  ASSERT_TRUE(env.clock->waitForSleepers(1));
  extension.reset();
  EXPECT_TRUE(monitor->isCancelled());
  EXPECT_EQ(monitor->cancelRequestCount(), 1);
  // The wait lets a thread still on its way out finish before isFinished() is read.
  EXPECT_TRUE(testing::waitForThreadCount(threadsBefore));
  EXPECT_TRUE(monitor->isFinished());
  EXPECT_EQ(env.clock->sleepsStarted(), 1);  // no further pass after the wake
  EXPECT_EQ(env.notifications->observerCount(), 0u);

  // A notification after teardown reaches nobody.
  env.host->clear();
  env.notifications->postNotification({"kesto.BrindleVault.volume.mounted", ""}, true);
  env.settle();
  EXPECT_TRUE(env.host->calls().empty());
}

TEST(ExtensionLifecycle, TeardownDoesNotCancelAFinishedMonitor) {
  ExtensionEnvironment env;
  auto extension = env.create();
  std::shared_ptr<Thread> monitor = extension->monitorPinningStatus();
  monitor->cancel();
  // The test clock is not advanced here: cancel() alone has to bring the monitor to its end.
  while (!monitor->isFinished()) {
    std::this_thread::sleep_for(1ms);
  }
  extension.reset();
  // The one request is the test's own; a second from teardown would make this 2.
  EXPECT_EQ(monitor->cancelRequestCount(), 1);
}

TEST(ExtensionLifecycle, VolumeNotificationsRescan) {
  ExtensionEnvironment env;
  auto extension = env.create();
  env.settle();
  for (const char* name :
       {"kesto.BrindleVault.volume.mounted", "kesto.BrindleVault.volume.unmounted"}) {
    // Cleared on each pass, or the second notification would find the first one's scan and count
    // 2.
    env.host->clear();
    env.sink->clear();
    env.notifications->postNotification({name, "some content"}, true);
    env.settle();
    EXPECT_EQ(env.host->calls(HostCall::Kind::kSetDirectoryURLs).size(), 1u) << name;
    EXPECT_TRUE(env.sink->contains(
        std::string(": ✓ Received custom distributed notification from GUI: ") + name));
  }
}

}  // namespace
}  // namespace bv
