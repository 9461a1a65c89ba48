/*
 * Drives RunLoop and the Dispatcher's main queue together: queued tasks and watched descriptors
 * must both be served on the thread inside run() or runUntil(), without one starving the other or
 * a wake-up being lost. Other threads just post tasks or write to a pipe, so results kept on the
 * loop's thread need no lock. The last test uses the same main queue for LocalNotificationCenter,
 * draining it by hand instead of running a loop.
 */
#include "platform/run_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/notification_center.h"
#include "tests/support/watchdog.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

TEST(RunLoop, DeliversMainQueueWorkAndWatchedDescriptorsOnItsThreadUntilQuit) {
  Dispatcher dispatch;
  RunLoop loop(dispatch.mainQueuePtr());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<std::string> events;
  const auto loopThread = std::this_thread::get_id();
  bool allOnLoop = true;
  // Takes one byte per call, so each byte is an event of its own; q ends run() from inside the
  // callback.
  loop.watch(fds[0], [&] {
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    events.push_back(std::string("fd:") + c);
    allOnLoop &= std::this_thread::get_id() == loopThread;
    if (c == 'q') {
      loop.quit();
    }
  });
  std::thread producer([&] {
    dispatch.mainQueue().async([&] {
      events.push_back("task");
      allOnLoop &= std::this_thread::get_id() == loopThread;
    });
    // The pauses let the loop handle one arrival before the next, which the expected order of
    // events relies on.
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(write(fds[1], "a", 1), 1);
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(write(fds[1], "q", 1), 1);
  });
  loop.run();
  producer.join();
  EXPECT_EQ(events, (std::vector<std::string>{"task", "fd:a", "fd:q"}));
  EXPECT_TRUE(allOnLoop);
  close(fds[0]);
  close(fds[1]);
}

TEST(RunLoop, RunUntilStopsOnConditionOrTimeout) {
  Dispatcher dispatch;
  RunLoop loop(dispatch.mainQueuePtr());
  bool flag = false;
  dispatch.mainQueue().async([&] { flag = true; });
  EXPECT_TRUE(loop.runUntil([&] { return flag; }, 5s));
  EXPECT_FALSE(loop.runUntil([] { return false; }, 20ms));
}

TEST(RunLoop, ServesWatchedDescriptorsWhileWorkKeepsComingToTheMainQueue) {
  Dispatcher dispatch;
  RunLoop loop(dispatch.mainQueuePtr());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "a", 1), 1);
  // A task that queues itself again and again, as a busy feed's changes do.
  int ran = 0;
  int ranWhenServed = -1;
  std::function<void()> again = [&] {
    // The cap ends the flood even if the descriptor is not served meanwhile, so a starving loop
    // shows up as a failed check and not as a hang. Once ranWhenServed is set, the task stops
    // queueing itself.
    if (++ran < 1000000 && ranWhenServed < 0) {
      dispatch.mainQueue().async(again);
    }
  };
  dispatch.mainQueue().async(again);
  loop.watch(fds[0], [&] {
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    ranWhenServed = ran;
  });
  EXPECT_TRUE(loop.runUntil([&] { return ranWhenServed >= 0; }, 10s));
  EXPECT_LE(ranWhenServed, 2);  // in the first round or so, not after the flood
  loop.unwatch(fds[0]);
  close(fds[0]);
  close(fds[1]);
}

TEST(RunLoopStress, RunUntilRunsEveryTaskPostedFromManyThreads) {
  // Producers on raw threads or pool workers post to the main queue while
  // the loop waits in poll; tasks also queue tasks. A wake-up lost between
  // the loop's look at the queue and its poll would leave runUntil waiting
  // until its timeout.
  struct Case {
    const char* name;
    int producers;
    int perProducer;
    bool onPool;
  };
  const Case cases[] = {
      {"eight raw threads", 8, 2500, false},
      {"one raw thread", 1, 20000, false},
      {"pool workers", 6, 3000, true},
  };
  for (const Case& c : cases) {
    testing::Watchdog watchdog(std::string("run loop stress, ") + c.name, 60s);
    Dispatcher dispatch;
    RunLoop loop(dispatch.mainQueuePtr());
    MainQueue& main = dispatch.mainQueue();
    int ran = 0;  // loop thread only, as is `last`
    std::vector<int> last(static_cast<size_t>(c.producers), -1);
    int outOfOrder = 0;
    // Tasks with i divisible by 16 queue one more, so this rounds up: 2500 per producer gives 2515
    // / 16 = 157 extra. Eight producers then make 8 * (2500 + 157) = 21256 tasks.
    const int chainedPerProducer = (c.perProducer + 15) / 16;
    const int expected = c.producers * (c.perProducer + chainedPerProducer);
    const auto produce = [&](int who) {
      for (int i = 0; i < c.perProducer; ++i) {
        // who and i are copied because the task may run after the loop has moved on; the rest is
        // referenced and must live until the tasks have run.
        main.async([&, who, i] {
          int& seen = last[static_cast<size_t>(who)];
          // Each producer's tasks must run in the order posted: a number not above the last one
          // seen, be it late or repeated, counts as an error. The start value -1 lets i = 0 pass.
          outOfOrder += seen >= i ? 1 : 0;
          seen = i;
          ++ran;
          if (i % 16 == 0) {
            main.async([&] { ++ran; });
          }
        });
      }
    };
    std::vector<std::thread> threads;
    for (int who = 0; who < c.producers; ++who) {
      if (c.onPool) {
        dispatch.globalQueue(QualityOfService::kUserInitiated)->async([&produce, who] {
          produce(who);
        });
      } else {
        threads.emplace_back(produce, who);
      }
    }
    EXPECT_TRUE(loop.runUntil([&] { return ran == expected; }, 60s)) << c.name;
    for (std::thread& thread : threads) {
      thread.join();
    }
    // Pool workers refer to produce, so they must be done before it goes out of scope. The second
    // look at ran then catches a task that ran twice.
    EXPECT_TRUE(dispatch.waitUntilIdle(60s)) << c.name;
    EXPECT_EQ(ran, expected) << c.name;
    EXPECT_EQ(outOfOrder, 0) << c.name;
  }
}

TEST(LocalNotificationCenter, DeliversOnTheMainQueueAndNotAfterRemoval) {
  Dispatcher dispatch;
  LocalNotificationCenter center(dispatch.mainQueuePtr());
  // The addresses serve as the observers' identities; the values are not read.
  int observerA = 0;
  int observerB = 0;
  std::vector<std::string> got;
  center.addObserver(&observerA, "n.one",
                     [&](const Notification& n) { got.push_back("A:" + n.name); });
  center.addObserver(&observerB, "n.one",
                     [&](const Notification& n) { got.push_back("B:" + n.object); });
  center.addObserver(&observerB, "n.two",
                     [&](const Notification& n) { got.push_back("B2:" + n.name); });
  center.postNotification({"n.one", "obj"}, true);
  EXPECT_TRUE(got.empty());
  dispatch.mainQueue().drain();
  EXPECT_EQ(got, (std::vector<std::string>{"A:n.one", "B:obj"}));
  got.clear();
  center.postNotification({"n.two", ""}, true);
  center.removeObserver(&observerB);  // already queued: still not delivered
  dispatch.mainQueue().drain();
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(center.observerCount(), 1u);
}

}  // namespace
}  // namespace bv
