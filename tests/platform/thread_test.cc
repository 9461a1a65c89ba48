/*
 * Runs real threads and checks what a thread's body sees and how its life ends: name, nice value,
 * cancellation, joining and detaching. Bodies report through captured locals, which the tests read
 * after waiting for the body to finish or destroying the thread. Sleep tests use a fake clock, so
 * five seconds pass only when the test advances it; the last test uses the system clock.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/testing/fake_clock.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

TEST(Thread, NamesAndPrioritisesItsBodyAndKeepsTheFullNameForLogs) {
  std::string fullName;
  char kernelName[32] = {};
  // Nice values run from -20 to 19, so -100 cannot pass for a real reading.
  int nice = -100;
  Thread thread([&](std::stop_token) {
    fullName = currentThreadName();
    pthread_getname_np(pthread_self(), kernelName, sizeof kernelName);
    errno = 0;
    // On Linux the nice value belongs to the thread, so the kernel thread id is asked for, not the
    // process id.
    nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  });
  thread.setName("pinfeed-reader-a-rather-long-volume");
  thread.setQualityOfService(QualityOfService::kBackground);
  EXPECT_FALSE(thread.isExecuting());
  thread.start();
  while (!thread.isFinished()) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(fullName, "pinfeed-reader-a-rather-long-volume");
  // The kernel keeps 15 characters and a terminating NUL, so the name is cut after
  // "pinfeed-reader-".
  EXPECT_EQ(std::string(kernelName), "pinfeed-reader-");
  EXPECT_EQ(nice, 10);
}

// The first thread's kernel name is the process's (/proc/PID/comm), which
// pgrep, killall and top go by: naming it names it for log lines only.
TEST(Thread, NamingTheFirstThreadKeepsTheProcesssName) {
  ASSERT_EQ(syscall(SYS_gettid), getpid()) << "runs on the process's first thread";
  char before[32] = {};
  pthread_getname_np(pthread_self(), before, sizeof before);
  setCurrentThreadName("main");
  char after[32] = {};
  pthread_getname_np(pthread_self(), after, sizeof after);
  EXPECT_STREQ(after, before);
  EXPECT_EQ(currentThreadName(), "main");
  setCurrentThreadName("");
}

TEST(Thread, QualityOfServiceMapsToNiceValues) {
  EXPECT_EQ(niceValueFor(QualityOfService::kBackground), 10);
  EXPECT_EQ(niceValueFor(QualityOfService::kUtility), 5);
  EXPECT_EQ(niceValueFor(QualityOfService::kDefault), 0);
  EXPECT_EQ(niceValueFor(QualityOfService::kUserInitiated), 0);
}

TEST(Thread, CancelWakesAFakeClockSleepAndDestructionJoins) {
  auto clock = std::make_shared<testing::FakeClock>();
  // -1 means the sleep has not returned, 1 that it ran its full time, 0 that a stop ended it.
  std::atomic<int> sleepResult{-1};
  auto thread = std::make_unique<Thread>(
      [&](std::stop_token stop) { sleepResult = clock->sleepFor(5s, stop) ? 1 : 0; });
  thread->start();
  // Without this wait the cancel could come before the sleep began, and no wake-up would be
  // tested.
  ASSERT_TRUE(clock->waitForSleepers(1));
  thread->cancel();
  EXPECT_TRUE(thread->isCancelled());
  EXPECT_EQ(thread->cancelRequestCount(), 1);
  thread.reset();  // joins
  EXPECT_EQ(sleepResult.load(), 0);
}

TEST(Thread, FakeClockSleepEndsWhenTimeIsAdvancedPastTheDeadline) {
  auto clock = std::make_shared<testing::FakeClock>();
  std::atomic<int> sleepResult{-1};
  Thread thread([&](std::stop_token stop) { sleepResult = clock->sleepFor(5s, stop) ? 1 : 0; });
  thread.start();
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(4999ms);
  EXPECT_EQ(sleepResult.load(), -1);
  // 4999 ms + 1 ms reaches the 5 s deadline exactly.
  clock->advance(1ms);
  while (!thread.isFinished()) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(sleepResult.load(), 1);
}

TEST(Thread, DestroyedFromItsOwnBodyDetachesInsteadOfJoiningItself) {
  auto holder = std::make_shared<std::shared_ptr<Thread>>();
  std::atomic<bool> done{false};
  *holder = std::make_shared<Thread>([holder, &done](std::stop_token) {
    holder->reset();  // the last reference goes on the thread itself
    done = true;
  });
  std::weak_ptr<Thread> weak = *holder;
  (*holder)->start();
  while (!done.load()) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(weak.expired());
}

TEST(SystemClock, SleepEndsEarlyOnStop) {
  SystemClock clock;
  std::stop_source source;
  source.request_stop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock.sleepFor(10s, source.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A default token has no stop source, so this sleep can only run out.
  EXPECT_TRUE(clock.sleepFor(1ms, std::stop_token()));
}

}  // namespace
}  // namespace bv
