// A small dispatch layer: the main queue, global concurrent queues by quality
// of service, serial queues and task groups.
//
// Ownership and threading:
// - A Dispatcher owns the main queue and the worker pools. It is shared by
//   everything that submits work; queues made by it keep its pools alive.
// - The main queue runs its tasks, one at a time and in submission order, on
//   whichever thread drains it: the host's run loop (RunLoop) in programs, the
//   test thread in tests (drain(), Dispatcher::waitUntilIdle()).
// - Global queues run tasks concurrently on a pool of named worker threads.
// - A serial queue runs its tasks one at a time in submission order on a
//   thread of its own, except that sync() onto an idle serial queue runs the
//   task on the calling thread (still one at a time and in order with the
//   queue's other tasks).
// - async() may be called from any thread. sync() blocks until the task has
//   run and must not be called from the queue it targets.
// - After Dispatcher::shutdown() (also run by its destructor) tasks submitted
//   to worker queues are destroyed without running.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread.h"

namespace bv {

using Task = std::function<void()>;

// Counts work that has been submitted and has not finished, over all queues of
// one Dispatcher, so that a thread can wait until everything is idle.
//
// Threading: every member may be called from any thread. begin() and end()
// only count, without a lock, except that the end() that leaves nothing
// outstanding wakes the waiters; wake() wakes them for other events they
// watch. mu_ guards the count of wake-ups that waiters compare.
class WorkTracker {
 public:
  void begin();
  // Wakes the waiters when it ends the last outstanding unit.
  void end();
  // Wakes the waiters for something besides idleness: the main queue calls
  // it when work arrives while it is empty, so that a thread draining it
  // while it waits for idleness runs that work at once.
  void wake();
  uint64_t outstanding() const;

  struct Snapshot {
    uint64_t outstanding;
    uint64_t wakeups;  // counts every idle reached and every wake()
  };
  // Both counts, taken together under the lock: a wake-up that comes after
  // the snapshot is always seen by waitForWakeup().
  Snapshot snapshot() const;
  // Waits until a wake-up comes after `seen` was taken, or the deadline
  // passes.
  void waitForWakeup(const Snapshot& seen, std::chrono::steady_clock::time_point deadline) const;

 private:
  std::atomic<uint64_t> outstanding_{0};
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  uint64_t wakeups_ GUARDED_BY(mu_) = 0;
};

class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;
  virtual void async(Task task) = 0;
  // Runs `task` on this queue and returns when it has run (or was dropped
  // because the dispatcher shut down). Not from a task of this queue.
  virtual void sync(Task task);
};

class MainQueue final : public DispatchQueue {
 public:
  explicit MainQueue(std::shared_ptr<WorkTracker> tracker);
  ~MainQueue() override;

  void async(Task task) override;

  // Runs queued tasks, one at a time, until the queue is empty, including
  // tasks that the tasks queue. Returns how many ran. Call from the main
  // thread only.
  size_t drain();
  // Runs the tasks that were queued when it was called, and no more, so that
  // work queued meanwhile (by those tasks or by other threads) cannot keep
  // the caller from its other events. Returns how many ran. Main thread only.
  size_t runQueued();
  // Runs at most one task; false when there was none.
  bool runOne();
  bool empty() const;
  // A file descriptor that is readable while tasks are queued; the run loop
  // polls it. The queue keeps it so itself, under mu_: the task that makes
  // the queue non-empty writes it, once for the whole batch that follows,
  // and taking the last task reads it back. Callers never read it.
  int wakeFd() const { return wakeFd_; }

 private:
  // Moves the first task into `task`; false when there is none. Draining
  // thread only.
  bool takeFront(Task* task);
  void signalWake() REQUIRES(mu_);
  void clearWake() REQUIRES(mu_);

  std::shared_ptr<WorkTracker> tracker_;
  mutable Mutex mu_;
  // Tasks queued by async() since the draining thread last took them.
  std::deque<Task> tasks_ GUARDED_BY(mu_);
  // Whether tasks_ or taken_ holds a task; exactly while it does, the
  // counter of wakeFd_ is non-zero.
  bool holding_ GUARDED_BY(mu_) = false;
  // The tasks the draining thread took from tasks_ in one go, oldest first:
  // they run before those in tasks_, and one lock takes a whole batch.
  // Draining thread only, like drain(), runQueued() and runOne().
  std::deque<Task> taken_;
  const int wakeFd_ = -1;
};

class WorkerPool;

class Dispatcher {
 public:
  Dispatcher();
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  MainQueue& mainQueue() { return *mainQueue_; }
  std::shared_ptr<MainQueue> mainQueuePtr() { return mainQueue_; }
  // The global concurrent queue of a class, made on first use.
  std::shared_ptr<DispatchQueue> globalQueue(QualityOfService qos);
  // A serial queue. Its sync() runs the task on the calling thread when the
  // queue is idle (nothing running or queued), holding the queue meanwhile so
  // that tasks submitted in the meantime wait behind it; when the queue is
  // busy, the task is queued and the caller waits.
  std::shared_ptr<DispatchQueue> makeSerialQueue(const std::string& label,
                                                 QualityOfService qos = QualityOfService::kDefault);

  // Drains the main queue on the calling thread until no submitted work is
  // left anywhere, or until the timeout. False on timeout, which is kept even
  // while other threads keep queueing work. For tests and for hosts that wait
  // for a command to settle; call from the main thread.
  bool waitUntilIdle(std::chrono::milliseconds timeout);

  // Stops the worker pools: running tasks finish, queued ones are dropped.
  void shutdown();

  const std::shared_ptr<WorkTracker>& tracker() const { return tracker_; }

 private:
  std::shared_ptr<WorkTracker> tracker_;
  std::shared_ptr<MainQueue> mainQueue_;
  Mutex mu_;
  std::map<QualityOfService, std::shared_ptr<WorkerPool>> pools_ GUARDED_BY(mu_);
  std::map<QualityOfService, std::shared_ptr<DispatchQueue>> globals_ GUARDED_BY(mu_);
  bool shutDown_ GUARDED_BY(mu_) = false;
};

// Counts members in flight and runs the notify tasks when the count drops to
// zero. enter() and leave() may be called from any thread.
class DispatchGroup : public std::enable_shared_from_this<DispatchGroup> {
 public:
  static std::shared_ptr<DispatchGroup> create();

  void enter();
  void leave();
  // Submits `task` to `queue` as a member of the group.
  void async(DispatchQueue& queue, Task task);
  // Submits `task` to `queue` once the group is empty: at once when it is
  // empty now, else when the last member leaves. Each notify runs once.
  void notify(std::shared_ptr<DispatchQueue> queue, Task task);

 private:
  DispatchGroup() = default;

  Mutex mu_;
  uint64_t members_ GUARDED_BY(mu_) = 0;
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, Task>> notifies_ GUARDED_BY(mu_);
};

}  // namespace bv
