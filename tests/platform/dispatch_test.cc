#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

TEST(MainQueue, RunsTasksInOrderOnTheDrainingThreadIncludingTasksTheyQueue) {
  Dispatcher dispatch;
  std::vector<int> order;
  const auto drainer = std::this_thread::get_id();
  bool allOnDrainer = true;
  for (int i = 0; i < 3; ++i) {
    dispatch.mainQueue().async([&, i] {
      order.push_back(i);
      allOnDrainer &= std::this_thread::get_id() == drainer;
      if (i == 1) {
        dispatch.mainQueue().async([&] { order.push_back(99); });
      }
    });
  }
  EXPECT_TRUE(order.empty());  // nothing runs until drained
  EXPECT_EQ(dispatch.mainQueue().drain(), 4u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 99}));
  EXPECT_TRUE(allOnDrainer);
}

TEST(Dispatcher, WaitUntilIdleKeepsItsTimeoutWhileWorkKeepsComing) {
  Dispatcher dispatch;
  // A task that queues itself again and again, for far longer than the
  // timeout, unless told to stop.
  int ran = 0;
  bool stop = false;
  std::function<void()> again = [&] {
    if (++ran < 1000000 && !stop) {
      dispatch.mainQueue().async(again);
    }
  };
  dispatch.mainQueue().async(again);
  EXPECT_FALSE(dispatch.waitUntilIdle(20ms));
  EXPECT_LT(ran, 1000000);
  stop = true;
  EXPECT_TRUE(dispatch.waitUntilIdle(10s));
}

TEST(SerialQueue, RunsOneAtATimeInOrderAndSyncWaits) {
  Dispatcher dispatch;
  auto serial = dispatch.makeSerialQueue("test.serial");
  auto global = dispatch.globalQueue(QualityOfService::kUserInitiated);
  Mutex mu;
  std::vector<int> seen;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  // Many workers sync onto the serial queue at once: it must neither overlap
  // nor starve (its thread is not one of the pool's).
  constexpr int kItems = 200;
  std::atomic<uint64_t> counter{0};
  for (int i = 0; i < kItems; ++i) {
    global->async([&, i] {
      serial->sync([&] {
        if (running.fetch_add(1) != 0) {
          overlapped = true;
        }
        counter.fetch_add(1);
        running.fetch_sub(1);
      });
      (void)i;
    });
  }
  for (int i = 0; i < 5; ++i) {
    serial->async([&, i] {
      MutexLock lock(mu);
      seen.push_back(i);
    });
  }
  ASSERT_TRUE(dispatch.waitUntilIdle(20s));
  EXPECT_EQ(counter.load(), static_cast<uint64_t>(kItems));
  EXPECT_FALSE(overlapped.load());
  MutexLock lock(mu);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(GlobalQueue, RunsConcurrentlyOnNamedWorkers) {
  Dispatcher dispatch;
  auto global = dispatch.globalQueue(QualityOfService::kUserInitiated);
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  Mutex mu;
  std::set<std::string> names;
  for (int i = 0; i < 4; ++i) {
    global->async([&] {
      const int now = inside.fetch_add(1) + 1;
      int seen = maxInside.load();
      while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
      }
      // Hold the worker until a second one is inside too (bounded).
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (maxInside.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      {
        MutexLock lock(mu);
        names.insert(currentThreadName());
      }
      inside.fetch_sub(1);
    });
  }
  ASSERT_TRUE(dispatch.waitUntilIdle(20s));
  EXPECT_GE(maxInside.load(), 2);
  MutexLock lock(mu);
  EXPECT_EQ(*names.begin(), "bv.global.qos25");
}

TEST(DispatchGroup, NotifiesOnceAfterTheLastMemberAndAtOnceWhenEmpty) {
  Dispatcher dispatch;
  auto global = dispatch.globalQueue(QualityOfService::kUserInitiated);
  auto group = DispatchGroup::create();
  std::atomic<int> done{0};
  int notified = 0;
  int doneWhenNotified = -1;
  for (int i = 0; i < 50; ++i) {
    group->async(*global, [&] { done.fetch_add(1); });
  }
  group->notify(dispatch.mainQueuePtr(), [&] {
    ++notified;
    doneWhenNotified = done.load();
  });
  ASSERT_TRUE(dispatch.waitUntilIdle(20s));
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(doneWhenNotified, 50);

  auto empty = DispatchGroup::create();
  bool ran = false;
  empty->notify(dispatch.mainQueuePtr(), [&] { ran = true; });
  dispatch.mainQueue().drain();
  EXPECT_TRUE(ran);
}

TEST(Dispatcher, WaitUntilIdleTimesOutWhileWorkIsStuckAndShutdownDropsQueuedWork) {
  auto dispatch = std::make_unique<Dispatcher>();
  auto serial = dispatch->makeSerialQueue("test.stuck");
  std::atomic<bool> release{false};
  serial->async([&] {
    while (!release.load()) {
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_FALSE(dispatch->waitUntilIdle(50ms));
  release = true;
  EXPECT_TRUE(dispatch->waitUntilIdle(20s));

  dispatch->shutdown();
  auto global = dispatch->globalQueue(QualityOfService::kUtility);
  auto group = DispatchGroup::create();
  bool ran = false;
  bool notified = false;
  group->async(*global, [&] { ran = true; });
  group->notify(dispatch->mainQueuePtr(), [&] { notified = true; });
  EXPECT_TRUE(dispatch->waitUntilIdle(5s));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(notified);  // a dropped member still leaves its group
}

}  // namespace
}  // namespace bv
