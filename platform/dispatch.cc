#include "platform/dispatch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <semaphore>
#include <utility>

namespace bv {
namespace {

// A token that runs `action` once, when its last copy is destroyed.
std::shared_ptr<void> onLastRelease(std::function<void()> action) {
  return std::shared_ptr<void>(nullptr, [action = std::move(action)](void*) { action(); });
}

std::string poolThreadName(QualityOfService qos) {
  return "bv.global.qos" + std::to_string(static_cast<int>(qos));
}

}  // namespace

// Every queue counts the tasks it holds as tracked work itself: a task
// counts from its submission until it ran and was destroyed (its captures
// released), or until it was dropped without running.

// A fixed-size set of threads, started as work arrives. Each thread holds
// the pool, so a pool whose last owner lets go on one of its own threads
// (the dispatcher destroyed from a task) lives until that thread returns.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  WorkerPool(QualityOfService qos, size_t maxThreads, std::shared_ptr<WorkTracker> tracker)
      : qos_(qos), maxThreads_(maxThreads), tracker_(std::move(tracker)) {}
  ~WorkerPool() { shutdown(); }

  void submit(Task task) {
    tracker_->begin();
    Task dropped;
    {
      MutexLock lock(mu_);
      if (stopping_) {
        dropped = std::move(task);
      } else {
        tasks_.push_back(std::move(task));
        if (idle_ == 0 && threads_.size() < maxThreads_) {
          threads_.emplace_back([self = shared_from_this()] { self->workerLoop(); });
        } else {
          cv_.notify_one();
        }
      }
    }
    if (dropped) {
      dropped = nullptr;  // outside the lock
      tracker_->end();
    }
  }

  void shutdown() {
    std::vector<std::thread> threads;
    std::deque<Task> dropped;
    {
      MutexLock lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
      dropped.swap(tasks_);
      cv_.notify_all();
    }
    const size_t droppedCount = dropped.size();
    dropped.clear();
    for (size_t i = 0; i < droppedCount; ++i) {
      tracker_->end();
    }
    for (std::thread& thread : threads) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

 private:
  void workerLoop() {
    setCurrentThreadName(poolThreadName(qos_));
    setCurrentThreadQualityOfService(qos_);
    for (;;) {
      Task task;
      {
        MutexLock lock(mu_);
        ++idle_;
        while (!stopping_ && tasks_.empty()) {
          cv_.wait(mu_);
        }
        --idle_;
        if (stopping_) {
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      task = nullptr;  // release captures before the work counts as done
      tracker_->end();
    }
  }

  const QualityOfService qos_;
  const size_t maxThreads_;
  const std::shared_ptr<WorkTracker> tracker_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Task> tasks_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

namespace {

class GlobalQueue final : public DispatchQueue {
 public:
  explicit GlobalQueue(std::shared_ptr<WorkerPool> pool) : pool_(std::move(pool)) {}

  void async(Task task) override { pool_->submit(std::move(task)); }

 private:
  std::shared_ptr<WorkerPool> pool_;
};

// Runs a task where an exception cannot leave it: a sync task run on its
// caller's thread ends the process on a throw, as it would on the queue's.
void runWithoutUnwinding(Task& task) noexcept {
  task();
}

// Runs its tasks in order on a thread of its own, which lives as long as the
// queue. A dedicated thread (rather than a pool thread) means that tasks on a
// worker pool may sync() onto a serial queue without ever starving it.
//
// Threading: async() and sync() from any thread but the queue's own (and not
// sync() from a task of the queue); the state is shared with the queue's
// thread and guarded by its mutex.
class SerialQueue final : public DispatchQueue {
 public:
  SerialQueue(const std::string& label, QualityOfService qos, std::shared_ptr<WorkTracker> tracker)
      : state_(std::make_shared<State>(std::move(tracker))),
        thread_([state = state_](const std::stop_token& stop) { runLoop(*state, stop); }) {
    thread_.setName(label);
    thread_.setQualityOfService(qos);
    thread_.start();
  }

  // ~Thread requests stop and waits until the tasks queued so far have run;
  // destroyed from one of its own tasks, it lets the thread finish them.
  ~SerialQueue() override = default;

  void async(Task task) override {
    state_->tracker->begin();
    MutexLock lock(state_->mu);
    state_->tasks.push_back(std::move(task));
    state_->cv.notify_one();
  }

  // An idle queue runs the task here, on the caller's thread, instead of
  // handing it to its own thread and back: it holds the queue (`running`)
  // while the task runs, so that tasks queued meanwhile, by other threads or
  // by the task itself, run after it, as they would behind it on the queue's
  // thread. It counts as tracked work as a queued task does.
  void sync(Task task) override {
    State& state = *state_;
    bool idle = false;
    {
      MutexLock lock(state.mu);
      idle = !state.running && state.tasks.empty();
      if (idle) {
        state.running = true;
      }
    }
    if (!idle) {
      DispatchQueue::sync(std::move(task));
      return;
    }
    state.tracker->begin();
    runWithoutUnwinding(task);
    task = nullptr;  // release captures before the work counts as done
    {
      MutexLock lock(state.mu);
      state.running = false;
      if (!state.tasks.empty()) {
        state.cv.notify_one();
      }
    }
    // Last: once nothing is outstanding, nobody touches the queue here.
    state.tracker->end();
  }

 private:
  struct State {
    explicit State(std::shared_ptr<WorkTracker> workTracker) : tracker(std::move(workTracker)) {}

    const std::shared_ptr<WorkTracker> tracker;
    Mutex mu;
    std::condition_variable_any cv;  // the queue's thread waits on it
    std::deque<Task> tasks GUARDED_BY(mu);
    // A task runs: on the queue's thread, or a sync() task on its caller's.
    bool running GUARDED_BY(mu) = false;
  };

  static void runLoop(State& state, const std::stop_token& stop) {
    bool holding = false;  // this thread set `running` for its last task
    for (;;) {
      Task next;
      {
        MutexLock lock(state.mu);
        if (holding) {
          state.running = false;
          holding = false;
        }
        state.cv.wait(state.mu, stop, [&state]() NO_THREAD_SAFETY_ANALYSIS {
          return !state.tasks.empty() && !state.running;
        });
        if (state.tasks.empty()) {
          return;  // stopped with nothing left to run
        }
        // Stopped while a sync() task runs on its caller's thread: the tasks
        // queued behind it still run, after it.
        state.cv.wait(state.mu, [&state]() NO_THREAD_SAFETY_ANALYSIS { return !state.running; });
        next = std::move(state.tasks.front());
        state.tasks.pop_front();
        state.running = true;
        holding = true;
      }
      next();
      next = nullptr;  // release captures before the work counts as done
      state.tracker->end();
    }
  }

  std::shared_ptr<State> state_;
  Thread thread_;  // last: it is stopped before the state it reads goes
};

}  // namespace

void WorkTracker::begin() {
  outstanding_.fetch_add(1);
}

void WorkTracker::end() {
  if (outstanding_.fetch_sub(1) == 1) {
    wake();
  }
}

void WorkTracker::wake() {
  MutexLock lock(mu_);
  ++wakeups_;
  cv_.notify_all();
}

uint64_t WorkTracker::outstanding() const {
  return outstanding_.load();
}

WorkTracker::Snapshot WorkTracker::snapshot() const {
  MutexLock lock(mu_);
  // Read under the lock: an end() that leaves nothing outstanding either
  // took the lock for its wake-up before this (so the count read here is
  // its zero) or takes it after (so its wake-up comes after `wakeups`).
  return {outstanding_.load(), wakeups_};
}

void WorkTracker::waitForWakeup(const Snapshot& seen,
                                std::chrono::steady_clock::time_point deadline) const {
  MutexLock lock(mu_);
  // Compared with what the caller saw, so that a wake-up between its look
  // and this wait is not slept through.
  while (wakeups_ == seen.wakeups && std::chrono::steady_clock::now() < deadline) {
    cv_.wait_until(mu_, deadline);
  }
}

void DispatchQueue::sync(Task task) {
  std::binary_semaphore done(0);
  // The token releases the waiter whether the task runs or is dropped.
  auto release = onLastRelease([&done] { done.release(); });
  async([task = std::move(task), release = std::move(release)]() mutable {
    task();
    release.reset();
  });
  done.acquire();
}

MainQueue::MainQueue(std::shared_ptr<WorkTracker> tracker)
    : tracker_(std::move(tracker)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MainQueue::~MainQueue() {
  std::deque<Task> dropped;
  {
    MutexLock lock(mu_);
    dropped.swap(tasks_);
  }
  const size_t droppedCount = taken_.size() + dropped.size();
  taken_.clear();
  dropped.clear();
  for (size_t i = 0; i < droppedCount; ++i) {
    tracker_->end();
  }
  if (wakeFd_ >= 0) {
    close(wakeFd_);
  }
}

void MainQueue::async(Task task) {
  tracker_->begin();
  bool wasEmpty = false;
  {
    MutexLock lock(mu_);
    wasEmpty = !holding_;
    tasks_.push_back(std::move(task));
    if (wasEmpty) {
      holding_ = true;
      signalWake();
    }
  }
  if (wasEmpty) {
    // After the task is in the queue: a drainer that finds the queue empty
    // and then waits for a wake-up cannot miss this one.
    tracker_->wake();
  }
}

void MainQueue::signalWake() {
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
}

void MainQueue::clearWake() {
  if (wakeFd_ >= 0) {
    uint64_t value = 0;
    (void)!read(wakeFd_, &value, sizeof value);
  }
}

bool MainQueue::takeFront(Task* task) {
  if (taken_.empty()) {
    MutexLock lock(mu_);
    if (tasks_.empty()) {
      return false;
    }
    taken_.swap(tasks_);
  }
  *task = std::move(taken_.front());
  taken_.pop_front();
  if (taken_.empty()) {
    // The last one taken: take what was queued meanwhile, all at once, or
    // else the queue is empty and its wake-up is read back, under the lock
    // as the write is, so that the next task queued writes it again.
    MutexLock lock(mu_);
    if (tasks_.empty()) {
      holding_ = false;
      clearWake();
    } else {
      taken_.swap(tasks_);
    }
  }
  return true;
}

bool MainQueue::runOne() {
  Task task;
  if (!takeFront(&task)) {
    return false;
  }
  task();
  task = nullptr;  // release captures before the work counts as done
  tracker_->end();
  return true;
}

size_t MainQueue::runQueued() {
  size_t count = taken_.size();
  {
    MutexLock lock(mu_);
    count += tasks_.size();
  }
  // Tasks are only taken from the front, on this thread, so the first
  // `count` tasks are the ones queued before the call. Tasks queued
  // meanwhile keep the descriptor readable for the next round.
  for (size_t i = 0; i < count; ++i) {
    runOne();
  }
  return count;
}

size_t MainQueue::drain() {
  size_t ran = 0;
  while (runOne()) {
    ++ran;
  }
  return ran;
}

bool MainQueue::empty() const {
  MutexLock lock(mu_);
  return !holding_;
}

Dispatcher::Dispatcher()
    : tracker_(std::make_shared<WorkTracker>()),
      mainQueue_(std::make_shared<MainQueue>(tracker_)) {}

Dispatcher::~Dispatcher() {
  shutdown();
}

std::shared_ptr<DispatchQueue> Dispatcher::globalQueue(QualityOfService qos) {
  MutexLock lock(mu_);
  auto& queue = globals_[qos];
  if (!queue) {
    auto& pool = pools_[qos];
    // Pinning work blocks in file-system calls, so the pools are wider than
    // the machine; they are bounded so that a huge selection cannot spawn
    // thousands of threads.
    const size_t width = std::max<size_t>(8, size_t{4} * std::thread::hardware_concurrency());
    pool = std::make_shared<WorkerPool>(qos, width, tracker_);
    if (shutDown_) {
      pool->shutdown();
    }
    queue = std::make_shared<GlobalQueue>(pool);
  }
  return queue;
}

std::shared_ptr<DispatchQueue> Dispatcher::makeSerialQueue(const std::string& label,
                                                           QualityOfService qos) {
  return std::make_shared<SerialQueue>(label, qos, tracker_);
}

bool Dispatcher::waitUntilIdle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    mainQueue_->runQueued();
    const WorkTracker::Snapshot seen = tracker_->snapshot();
    if (seen.outstanding == 0) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    // Tasks queued by the ones that just ran are run at once; only when the
    // main queue is empty is there anything to wait for. The wait ends when
    // the last outstanding work ends or when the queue receives work: its
    // first task after this look at it wakes the tracker, after the snapshot.
    if (mainQueue_->empty()) {
      tracker_->waitForWakeup(seen, deadline);
    }
  }
}

void Dispatcher::shutdown() {
  std::map<QualityOfService, std::shared_ptr<WorkerPool>> pools;
  {
    MutexLock lock(mu_);
    shutDown_ = true;
    pools = pools_;
  }
  for (auto& [qos, pool] : pools) {
    pool->shutdown();
  }
}

std::shared_ptr<DispatchGroup> DispatchGroup::create() {
  return std::shared_ptr<DispatchGroup>(new DispatchGroup());
}

void DispatchGroup::enter() {
  MutexLock lock(mu_);
  ++members_;
}

void DispatchGroup::leave() {
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, Task>> ready;
  {
    MutexLock lock(mu_);
    if (members_ == 0) {
      return;  // unbalanced leave; nothing to do
    }
    if (--members_ == 0) {
      ready.swap(notifies_);
    }
  }
  for (auto& [queue, task] : ready) {
    queue->async(std::move(task));
  }
}

void DispatchGroup::async(DispatchQueue& queue, Task task) {
  enter();
  // The member leaves when its task is destroyed: after running, or when a
  // shut-down pool drops it, so a notify never waits for a task that is gone.
  auto leave = onLastRelease([group = shared_from_this()] { group->leave(); });
  queue.async([task = std::move(task), leave = std::move(leave)]() mutable {
    task();
    task = nullptr;
    leave.reset();
  });
}

void DispatchGroup::notify(std::shared_ptr<DispatchQueue> queue, Task task) {
  {
    MutexLock lock(mu_);
    if (members_ != 0) {
      notifies_.emplace_back(std::move(queue), std::move(task));
      return;
    }
  }
  queue->async(std::move(task));
}

}  // namespace bv
