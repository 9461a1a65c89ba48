// Several feed readers, the monitor and other threads adding to and taking
// from the in-progress set, all at once. Meant for the ThreadSanitizer
// build, where any unguarded access fails the run; elsewhere it checks that
// nothing is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "feed/pinfeed_format.h"
#include "tests/support/feed_fixture.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using testing::ExtensionEnvironment;
using testing::FeedVolume;
using testing::HostCall;

TEST(FeedStress, ReadersMonitorAndSetUsersRunTogether) {
  constexpr int kVolumes = 3;
  constexpr int kFramesPerVolume = 1500;
  ExtensionEnvironment env;
  std::vector<std::unique_ptr<FeedVolume>> volumes;
  for (int v = 0; v < kVolumes; ++v) {
    volumes.push_back(std::make_unique<FeedVolume>(env, "Vol" + std::to_string(v)));
  }
  // A file outside the feed volumes whose attribute stays "in progress", which gives the monitor
  // something to look at on its passes.
  testing::TempDir polled;
  const std::string polledFile = polled.file("p");
  ASSERT_TRUE(testing::setAttr(polledFile, "user.bv.isPinned", "in progress"));

  auto extension = env.create();
  ASSERT_TRUE(env.clock->waitForSleepers(1));

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int v = 0; v < kVolumes; ++v) {
    // v is captured by value, since the loop changes it while the thread runs.
    threads.emplace_back([&, v] {
      for (int i = 0; i < kFramesPerVolume; ++i) {
        // Each volume gets 1,500 frames over 50 item names, all "in progress" but the last: i =
        // 1499 gives 1499 % 50 = 49, so item49 alone ends as pinned.
        const std::string state = i + 1 == kFramesPerVolume ? "pinned" : "in progress";
        volumes[v]->write(*pinfeed::encodeFrame("item" + std::to_string(i % 50), state));
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      int i = 0;
      while (!stop.load()) {
        const FileURL url = volumes[t]->item("churn" + std::to_string(i++ % 20));
        const FileURL polledURL = FileURL::fileURLWithPath(polledFile);
        auto set = extension->inProgressFiles();
        {
          // The lock covers both inserts and ends with this block, so the feed query below runs
          // without this thread holding it.
          RecursiveMutexLock lock(set->mutex());
          set->items().insert(url);
          set->items().insert(polledURL);
        }
        (void)extension->isOnBrindleVaultWithPinFeed(url);
        RecursiveMutexLock lock(set->mutex());
        set->items().erase(url);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      // Moving the test clock wakes the sleeping monitor, so its passes follow each other without
      // real five-second waits.
      env.clock->advance(5s);
      std::this_thread::sleep_for(200us);
    }
  });

  // Every volume's last frame arrives: its last badge of item49 is pinned.
  const bool all = testing::drainUntil(env, [&] {
    for (const auto& volume : volumes) {
      if (env.host->badgeFor(volume->item("item" + std::to_string((kFramesPerVolume - 1) % 50))) !=
          std::optional<std::string>("pinned")) {
        return false;
      }
    }
    return true;
  });
  // The churn and clock threads loop until stop is set, so this precedes the joins. The result is
  // checked after them, because leaving with a joinable std::thread would end the process.
  stop = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_TRUE(all);
  for (const auto& volume : volumes) {
    volume->closeWriter();
  }
  EXPECT_TRUE(testing::drainUntil(env, [&] {
    for (const auto& volume : volumes) {
      if (extension->isOnBrindleVaultWithPinFeed(volume->item("x"))) {
        return false;
      }
    }
    return true;
  }));
  // No overflow marker is written here, so one in the log would mean the feed's bytes were
  // misread.
  EXPECT_EQ(env.sink->count("[OVERFLOW]"), 0u);
}

}  // namespace
}  // namespace bv
