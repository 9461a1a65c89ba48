#include "platform/run_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/notification_center.h"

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

TEST(LocalNotificationCenter, DeliversOnTheMainQueueAndNotAfterRemoval) {
  Dispatcher dispatch;
  LocalNotificationCenter center(dispatch.mainQueuePtr());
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
