#include "platform/dispatch.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "tests/support/watchdog.h"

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

TEST(MainQueue, ATaskThatRunsTheQueueItselfKeepsTheOrder) {
  // A task may run the queue from inside, as a nested run loop does: the
  // tasks queued before it and the ones it queues still run in order.
  struct Case {
    const char* name;
    std::function<void(MainQueue&)> nested;
  };
  const Case cases[] = {
      {"drain", [](MainQueue& queue) { queue.drain(); }},
      {"runQueued", [](MainQueue& queue) { queue.runQueued(); }},
      {"runOne", [](MainQueue& queue) { queue.runOne(); }},
  };
  for (const Case& c : cases) {
    Dispatcher dispatch;
    MainQueue& main = dispatch.mainQueue();
    std::vector<int> order;
    main.async([&] {
      order.push_back(0);
      main.async([&] { order.push_back(4); });
      c.nested(main);
    });
    for (int i = 1; i < 4; ++i) {
      main.async([&, i] { order.push_back(i); });
    }
    main.drain();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4})) << c.name;
    EXPECT_TRUE(main.empty()) << c.name;
  }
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

// ---- Stress -------------------------------------------------------------------
// Many threads and counted iterations. The watchdogs and the timeouts only
// guard against hangs; nothing waits for them when the code is right.

// Whether `fd` becomes readable within `timeoutMs` (0: is readable now).
bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1;
}

TEST(SerialQueueStress, KeepsEachSubmittersOrderAndNeverOverlapsWhenAsyncAndSyncMix) {
  struct Case {
    const char* name;
    int submitters;
    int perSubmitter;
    int syncEvery;  // every n-th submission waits with sync(); 0: none
    bool onPool;    // submitters are tasks on a global queue, not raw threads
  };
  const Case cases[] = {
      {"sync only, raw threads", 6, 2000, 1, false},
      {"one sync in three, raw threads", 6, 2000, 3, false},
      {"async only, raw threads", 6, 2000, 0, false},
      {"one sync in two, pool workers", 6, 2000, 2, true},
  };
  for (const Case& c : cases) {
    testing::Watchdog watchdog(std::string("serial queue stress, ") + c.name, 60s);
    Dispatcher dispatch;
    auto serial = dispatch.makeSerialQueue("test.stress.serial");
    // Each submitter numbers its tasks 2i; a sync task queues a follow-up 2i+1
    // onto the queue from inside itself. Each submitter's numbers must run in
    // increasing order, one task at a time.
    std::vector<std::atomic<int>> last(static_cast<size_t>(c.submitters));
    for (auto& value : last) {
      value = -1;
    }
    std::atomic<int> running{0};
    std::atomic<int> ran{0};
    std::atomic<int> expected{0};
    std::atomic<int> faults{0};  // overlaps, runs out of order, syncs that returned early
    const auto record = [&](int who, int step) {
      if (running.fetch_add(1) != 0) {
        ++faults;
      }
      if (last[static_cast<size_t>(who)].load() >= step) {
        ++faults;
      }
      last[static_cast<size_t>(who)].store(step);
      ++ran;
      running.fetch_sub(1);
    };
    const auto submit = [&](int who) {
      int highest = -1;
      for (int i = 0; i < c.perSubmitter; ++i) {
        const int step = 2 * i;
        if (c.syncEvery != 0 && i % c.syncEvery == 0) {
          const bool followUp = i % 4 == 0;
          expected += followUp ? 2 : 1;
          serial->sync([&, who, step, followUp] {
            record(who, step);
            if (followUp) {
              serial->async([&, who, step] { record(who, step + 1); });
            }
          });
          if (last[static_cast<size_t>(who)].load() < step) {
            ++faults;  // returned before its task ran
          }
          highest = followUp ? step + 1 : step;
        } else {
          ++expected;
          serial->async([&, who, step] { record(who, step); });
          highest = step;
        }
      }
      // Everything this submitter queued ran before a sync it makes last.
      serial->sync([] {});
      if (last[static_cast<size_t>(who)].load() != highest) {
        ++faults;
      }
    };
    if (c.onPool) {
      auto global = dispatch.globalQueue(QualityOfService::kUserInitiated);
      for (int who = 0; who < c.submitters; ++who) {
        global->async([&submit, who] { submit(who); });
      }
      ASSERT_TRUE(dispatch.waitUntilIdle(60s)) << c.name;
    } else {
      std::vector<std::thread> threads;
      for (int who = 0; who < c.submitters; ++who) {
        threads.emplace_back(submit, who);
      }
      for (std::thread& thread : threads) {
        thread.join();
      }
      ASSERT_TRUE(dispatch.waitUntilIdle(60s)) << c.name;
    }
    EXPECT_EQ(faults.load(), 0) << c.name;
    EXPECT_EQ(ran.load(), expected.load()) << c.name;
  }
}

TEST(DispatcherStress, WaitUntilIdleReturnsOnlyOnceEveryTaskRanWhileWorkersKeepPosting) {
  struct Case {
    const char* name;
    int rounds;
    int workers;
    int postsPerWorker;
  };
  const Case cases[] = {
      {"many short rounds", 300, 4, 8},
      {"few long rounds", 10, 6, 600},
  };
  for (const Case& c : cases) {
    testing::Watchdog watchdog(std::string("waitUntilIdle stress, ") + c.name, 60s);
    Dispatcher dispatch;
    auto global = dispatch.globalQueue(QualityOfService::kUserInitiated);
    auto serial = dispatch.makeSerialQueue("test.stress.idle");
    MainQueue& main = dispatch.mainQueue();
    int mainRan = 0;  // main-queue tasks only
    std::atomic<int> serialRan{0};
    std::atomic<int> workersRan{0};
    // Per post, by its number modulo 4: one main-queue task; a serial task
    // that queues a main-queue task; a sync onto the serial queue; a
    // main-queue task that queues a serial task.
    const auto work = [&] {
      for (int p = 0; p < c.postsPerWorker; ++p) {
        switch (p % 4) {
          case 0:
            main.async([&] { ++mainRan; });
            break;
          case 1:
            serial->async([&] {
              ++serialRan;
              main.async([&] { ++mainRan; });
            });
            break;
          case 2:
            serial->sync([&] { ++serialRan; });
            break;
          default:
            main.async([&] {
              ++mainRan;
              serial->async([&] { ++serialRan; });
            });
            break;
        }
      }
      ++workersRan;
    };
    int perWorkerMain = 0;
    int perWorkerSerial = 0;
    for (int p = 0; p < c.postsPerWorker; ++p) {
      perWorkerMain += p % 4 == 0 || p % 4 == 1 || p % 4 == 3 ? 1 : 0;
      perWorkerSerial += p % 4 != 0 ? 1 : 0;
    }
    for (int round = 1; round <= c.rounds; ++round) {
      for (int w = 0; w < c.workers; ++w) {
        global->async(work);
      }
      ASSERT_TRUE(dispatch.waitUntilIdle(60s)) << c.name << ", round " << round;
      // Idle means every task ran, including the ones tasks queued.
      ASSERT_EQ(workersRan.load(), round * c.workers) << c.name << ", round " << round;
      ASSERT_EQ(mainRan, round * c.workers * perWorkerMain) << c.name << ", round " << round;
      ASSERT_EQ(serialRan.load(), round * c.workers * perWorkerSerial)
          << c.name << ", round " << round;
      ASSERT_TRUE(main.empty()) << c.name << ", round " << round;
    }
  }
}

// Counts events that one thread raises and another waits for, with a bound
// (the library's timed semaphore waits are not to be trusted on this
// toolchain).
class Signal {
 public:
  void raise() {
    MutexLock lock(mu_);
    ++raised_;
    cv_.notify_all();
  }
  // Waits until at least `count` were raised; false after `timeout`.
  bool waitFor(int count, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    while (raised_ < count) {
      if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout && raised_ < count) {
        return false;
      }
    }
    return true;
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  int raised_ GUARDED_BY(mu_) = 0;
};

TEST(DispatcherStress, WaitUntilIdleRunsMainQueueTasksWhileOtherWorkIsOutstanding) {
  // A poster queues a main-queue task and waits until it has run, again and
  // again: each exchange needs waitUntilIdle to notice the main-queue task
  // while work is still outstanding (the poster itself, or a task held open
  // for an untracked poster).
  enum class Poster { kSerialTask, kPoolTask, kRawThread };
  struct Case {
    const char* name;
    Poster poster;
    int exchanges;
  };
  const Case cases[] = {
      {"a serial-queue task", Poster::kSerialTask, 3000},
      {"a pool task", Poster::kPoolTask, 3000},
      {"a raw thread while a serial task is outstanding", Poster::kRawThread, 3000},
  };
  for (const Case& c : cases) {
    testing::Watchdog watchdog(std::string("main-queue exchanges with ") + c.name, 60s);
    Dispatcher dispatch;
    auto serial = dispatch.makeSerialQueue("test.stress.exchange");
    int mainRan = 0;  // main-queue tasks only
    std::atomic<int> exchanged{0};
    Signal reply;
    Signal posterDone;
    const auto exchange = [&] {
      for (int i = 0; i < c.exchanges; ++i) {
        dispatch.mainQueue().async([&] {
          ++mainRan;
          reply.raise();
        });
        if (!reply.waitFor(i + 1, 20s)) {
          break;  // waitUntilIdle left it unrun; the counts below say so
        }
        ++exchanged;
      }
    };
    std::thread raw;
    switch (c.poster) {
      case Poster::kSerialTask:
        serial->async(exchange);
        break;
      case Poster::kPoolTask:
        dispatch.globalQueue(QualityOfService::kUserInitiated)->async(exchange);
        break;
      case Poster::kRawThread:
        serial->async([&] { (void)posterDone.waitFor(1, 30s); });
        raw = std::thread([&] {
          exchange();
          posterDone.raise();
        });
        break;
    }
    EXPECT_TRUE(dispatch.waitUntilIdle(60s)) << c.name;
    if (raw.joinable()) {
      raw.join();
    }
    EXPECT_EQ(exchanged.load(), c.exchanges) << c.name;
    EXPECT_EQ(mainRan, c.exchanges) << c.name;
  }
}

TEST(MainQueueStress, NeverLeavesATaskQueuedWithoutAReadableWakeFd) {
  // Producers on many threads; the main thread waits on the wake descriptor
  // alone, as a run loop does, and alternates the three ways of running the
  // queue. Whenever none of them is running, a queued task must have made
  // the descriptor readable, or the loop would sleep with work waiting.
  struct Case {
    const char* name;
    int producers;
    int perProducer;
  };
  const Case cases[] = {
      {"eight producers", 8, 2500},
      {"two producers", 2, 10000},
  };
  enum class Run { kRunQueued, kDrain, kRunOne };
  const Run runs[] = {Run::kRunQueued, Run::kRunOne, Run::kDrain, Run::kRunOne};
  for (const Case& c : cases) {
    testing::Watchdog watchdog(std::string("main queue stress, ") + c.name, 60s);
    Dispatcher dispatch;
    MainQueue& main = dispatch.mainQueue();
    // Main thread only: what ran, and each producer's last task number.
    int ran = 0;
    std::vector<int> last(static_cast<size_t>(c.producers), -1);
    int outOfOrder = 0;
    // Every 16th task queues one more from the main thread, so that batches
    // also end with tasks their own tasks queued.
    const int chainedPerProducer = (c.perProducer + 15) / 16;
    const int expected = c.producers * (c.perProducer + chainedPerProducer);
    std::vector<std::thread> producers;
    for (int who = 0; who < c.producers; ++who) {
      producers.emplace_back([&, who] {
        for (int i = 0; i < c.perProducer; ++i) {
          main.async([&, who, i] {
            int& seen = last[static_cast<size_t>(who)];
            outOfOrder += seen >= i ? 1 : 0;
            seen = i;
            ++ran;
            if (i % 16 == 0) {
              main.async([&] { ++ran; });
            }
          });
        }
      });
    }
    int unannounced = 0;
    for (size_t round = 0; ran < expected; ++round) {
      if (!readable(main.wakeFd(), 20000)) {
        ++unannounced;  // tasks left waiting with nothing to wake the loop
        break;
      }
      switch (runs[round % std::size(runs)]) {
        case Run::kRunQueued:
          main.runQueued();
          break;
        case Run::kDrain:
          main.drain();
          break;
        case Run::kRunOne:
          main.runOne();
          break;
      }
      if (!main.empty() && !readable(main.wakeFd(), 20000)) {
        ++unannounced;
        break;
      }
    }
    for (std::thread& producer : producers) {
      producer.join();
    }
    EXPECT_EQ(unannounced, 0) << c.name;
    EXPECT_EQ(ran, expected) << c.name;
    EXPECT_EQ(outOfOrder, 0) << c.name;
    // With everything run, a last batch leaves the descriptor quiet: a
    // descriptor readable over an empty queue would spin the run loop.
    EXPECT_EQ(main.runQueued(), 0u) << c.name;
    EXPECT_TRUE(main.empty()) << c.name;
    EXPECT_FALSE(readable(main.wakeFd(), 0)) << c.name;
  }
}

}  // namespace
}  // namespace bv
