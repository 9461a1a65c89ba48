/*
 * Runs jobs on one detached thread per volume and lets callers wait for them under a deadline.
 * handOver() queues jobs on their workers, all tied to one shared Round; serve() takes them in
 * order and settles them there, and wait() sleeps on that Round until nothing is pending. To tell
 * a stuck worker from a busy one, wait() compares the worker's count of finished jobs with the
 * count last seen. Workers and rounds are held by shared_ptr, so a job that returns late still
 * finds both alive.
 */
#include "volumes/volume_workers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include "platform/file_url.h"
#include "platform/thread.h"

namespace bv {

// One call of run(): which of its jobs are settled (finished or given up).
struct VolumeWorkers::Round {
  explicit Round(size_t count) : finished(count, false), settled(count, false) {}
  // Settles job `index`; true when this call did.
  bool settle(size_t index, bool ranToEnd) REQUIRES(mu) {
    // The first answer stands. A job given up by wait() and finished later stays marked as not
    // finished, and pending is not lowered twice for it.
    if (settled[index]) {
      return false;
    }
    settled[index] = true;
    finished[index] = ranToEnd;
    --pending;
    return true;
  }
  Mutex mu;
  std::condition_variable_any cv;
  std::vector<bool> finished GUARDED_BY(mu);
  std::vector<bool> settled GUARDED_BY(mu);
  size_t pending GUARDED_BY(mu) = 0;
};

struct VolumeWorkers::Worker {
  struct Queued {
    std::function<void()> work;
    std::shared_ptr<Round> round;
    size_t index = 0;
  };

  Worker(std::string mountPoint, std::function<void(const std::string&)> callback)
      : volume(std::move(mountPoint)), onAnswersAgain(std::move(callback)) {}

  // Settles the jobs of `dropped` as not run.
  static void drop(std::deque<Queued>* dropped) {
    // Takes the lock of each job's round, so callers empty the queue into a local deque under the
    // worker's lock and call this after releasing it. The jobs may belong to several calls, and
    // each of those waits is woken.
    for (Queued& job : *dropped) {
      {
        MutexLock lock(job.round->mu);
        job.round->settle(job.index, false);
      }
      job.round->cv.notify_all();
    }
    dropped->clear();
  }

  // The worker thread's body.
  void serve() EXCLUDES(mu) {
    setCurrentThreadName("bv-vol-" + FileURL::fileURLWithPath(volume, true).lastPathComponent());
    for (;;) {
      Queued job;
      {
        MutexLock lock(mu);
        while (queue.empty() && !ending) {
          cv.wait(mu);
        }
        // The loop above ends with an empty queue only when ending is set, so jobs still queued at
        // release() run before the thread returns.
        if (queue.empty()) {
          return;
        }
        // Once out of the queue, the running job can't be dropped with the others; wait() has to
        // settle it separately.
        job = std::move(queue.front());
        queue.pop_front();
        running = true;
        runningSince = std::chrono::steady_clock::now();
      }
      job.work();
      job.work = nullptr;  // what it owned goes before the caller hears
      bool answersAgain = false;
      std::deque<Queued> dropped;
      {
        // The count rises before the job is settled below, so a wait() woken by that settling
        // already sees the progress.
        MutexLock lock(mu);
        running = false;
        ++finishedJobs;
        if (silent) {
          silent = false;
          answersAgain = true;
          dropped.swap(queue);
        }
      }
      {
        MutexLock lock(job.round->mu);
        job.round->settle(job.index, true);
      }
      job.round->cv.notify_all();
      drop(&dropped);
      if (answersAgain && onAnswersAgain) {
        onAnswersAgain(volume);
      }
    }
  }

  const std::string volume;
  const std::function<void(const std::string&)> onAnswersAgain;
  Mutex mu;
  std::condition_variable_any cv;
  std::deque<Queued> queue GUARDED_BY(mu);
  uint64_t finishedJobs GUARDED_BY(mu) = 0;  // the progress callers watch
  // Whether a job runs now, and since when: only a worker inside a job can
  // be stuck (one not yet scheduled is merely late).
  bool running GUARDED_BY(mu) = false;
  std::chrono::steady_clock::time_point runningSince GUARDED_BY(mu);
  bool silent GUARDED_BY(mu) = false;
  bool ending GUARDED_BY(mu) = false;  // released: end once the queue is done
};

VolumeWorkers::VolumeWorkers(std::function<void(const std::string&)> onAnswersAgain)
    : onAnswersAgain_(std::move(onAnswersAgain)) {}

// Unlike release(), this also empties the queues, so calls still waiting for those jobs get them
// back as not finished. The map is swapped out first so that mu_ isn't held while the workers'
// locks are taken.
VolumeWorkers::~VolumeWorkers() {
  std::map<std::string, std::shared_ptr<Worker>> workers;
  {
    MutexLock lock(mu_);
    workers.swap(workers_);
  }
  for (auto& [volume, worker] : workers) {
    std::deque<Worker::Queued> dropped;
    {
      MutexLock lock(worker->mu);
      worker->ending = true;
      dropped.swap(worker->queue);
    }
    worker->cv.notify_all();
    Worker::drop(&dropped);
  }
}

std::shared_ptr<VolumeWorkers::Worker> VolumeWorkers::workerFor(const std::string& volume) {
  // Held from the lookup to the insertion, so two calls can't both start a worker for the same
  // volume.
  MutexLock lock(mu_);
  auto found = workers_.find(volume);
  if (found != workers_.end()) {
    return found->second;
  }
  auto worker = std::make_shared<Worker>(volume, onAnswersAgain_);
  try {
    // The lambda's copy of the pointer keeps the Worker alive after the map has let go of it.
    std::thread([worker] { worker->serve(); }).detach();  // ends on its own
  } catch (const std::exception&) {
    return nullptr;
  }
  // Reached only once the thread has started; after a failed start no entry remains, and a later
  // call tries again.
  workers_.emplace(volume, worker);
  return worker;
}

// What a handover keeps for its wait: the call's round and, per volume of
// it, its worker, the progress last seen and when.
struct VolumeWorkers::Handover::State {
  struct Watch {
    std::shared_ptr<Worker> worker;
    std::vector<size_t> jobs;
    uint64_t seen = 0;
    std::chrono::steady_clock::time_point since;
    bool givenUp = false;
    bool done = true;  // every job of it settled, as last seen
  };
  std::shared_ptr<Round> round;
  std::map<std::string, Watch> watches;
};

VolumeWorkers::Handover::Handover(std::unique_ptr<State> state) : state_(std::move(state)) {}
VolumeWorkers::Handover::Handover(Handover&&) noexcept = default;
VolumeWorkers::Handover& VolumeWorkers::Handover::operator=(Handover&&) noexcept = default;
VolumeWorkers::Handover::~Handover() = default;

VolumeWorkers::Outcome VolumeWorkers::run(std::vector<Job> jobs,
                                          std::chrono::milliseconds deadline) {
  return wait(handOver(std::move(jobs)), deadline);
}

VolumeWorkers::Handover VolumeWorkers::handOver(std::vector<Job> jobs) {
  using Clock = std::chrono::steady_clock;
  auto state = std::make_unique<Handover::State>();
  state->round = std::make_shared<Round>(jobs.size());
  const std::shared_ptr<Round>& round = state->round;
  {
    // Set before any job is queued: a worker may settle the first job while later ones are still
    // being handed over, and pending must already count it.
    MutexLock lock(round->mu);
    round->pending = jobs.size();
  }
  for (size_t index = 0; index < jobs.size(); ++index) {
    Handover::State::Watch& watch = state->watches[jobs[index].volume];
    if (watch.worker == nullptr && !watch.givenUp) {
      watch.worker = workerFor(jobs[index].volume);
      watch.givenUp = watch.worker == nullptr;
      watch.since = Clock::now();
    }
    bool queued = false;
    if (!watch.givenUp) {
      MutexLock lock(watch.worker->mu);
      // Tested under the same lock as the push. wait() sets silent and empties the queue under
      // that lock, so no job can slip in behind a worker just given up.
      if (!watch.worker->silent) {
        // The count is taken at this call's first job for the volume and kept for the rest. If it
        // was 7 and that job ends before the second is queued, the count is 8 but seen stays 7, so
        // wait() notices the progress.
        watch.seen = watch.jobs.empty() ? watch.worker->finishedJobs : watch.seen;
        watch.worker->queue.push_back({std::move(jobs[index].work), round, index});
        queued = true;
      }
    }
    if (queued) {
      watch.jobs.push_back(index);
      watch.worker->cv.notify_one();
    } else {
      MutexLock lock(round->mu);
      round->settle(index, false);
    }
  }
  return Handover(std::move(state));
}

VolumeWorkers::Outcome VolumeWorkers::wait(Handover handover, std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  Outcome outcome;
  const std::shared_ptr<Round> round = handover.state_->round;
  std::map<std::string, Handover::State::Watch>& watches = handover.state_->watches;
  for (;;) {
    {
      MutexLock lock(round->mu);
      if (round->pending == 0) {
        break;
      }
      Clock::time_point wake = Clock::time_point::max();
      for (auto& [volume, watch] : watches) {
        // A volume whose jobs are all settled is no longer waited for.
        // A loop, not a lambda: the lock analysis sees the lock held here.
        watch.done = true;
        for (const size_t index : watch.jobs) {
          watch.done = watch.done && round->settled[index];
        }
        if (!watch.givenUp && !watch.done) {
          // The thread sleeps until the earliest of the volumes' deadlines; a settled job or a
          // spurious wakeup may end the sleep sooner, so everything is checked again below.
          wake = std::min(wake, watch.since + deadline);
        }
      }
      if (wake != Clock::time_point::max()) {
        round->cv.wait_until(round->mu, wake);
      } else {
        round->cv.wait(round->mu);
      }
      if (round->pending == 0) {
        break;
      }
    }
    const Clock::time_point now = Clock::now();
    for (auto& [volume, watch] : watches) {
      if (watch.givenUp || watch.done) {
        continue;
      }
      std::deque<Worker::Queued> dropped;
      {
        MutexLock lock(watch.worker->mu);
        // Jobs of other calls count too: while the worker gets through work queued ahead of ours,
        // the clock restarts.
        if (watch.worker->finishedJobs != watch.seen) {
          watch.seen = watch.worker->finishedJobs;
          watch.since = now;
          continue;
        }
        if (!watch.worker->running) {
          watch.since = now;  // not started yet: late, not stuck
          continue;
        }
        // The deadline runs from the later of the two times. With a deadline of 5 s, a handover at
        // 0 and a job begun at 3, the check at 5 finds only 2 s elapsed and the volume is given up
        // at 8.
        watch.since = std::max(watch.since, watch.worker->runningSince);
        if (now - watch.since < deadline) {
          continue;
        }
        // Nothing finished for a whole deadline: the worker is stuck.
        watch.givenUp = true;
        // Several waits may give up on the same worker; the one that sets the flag reports the
        // volume.
        if (!watch.worker->silent) {
          watch.worker->silent = true;
          outcome.newlySilent.push_back(volume);
        }
        dropped.swap(watch.worker->queue);
      }
      Worker::drop(&dropped);
      // The job it is stuck in, if it is one of ours.
      MutexLock lock(round->mu);
      // Settled jobs are left as they are. If job 0 finished, job 1 is stuck and job 2 was queued,
      // drop() settles 2, this loop settles 1, and the outcome is true, false, false.
      for (const size_t index : watch.jobs) {
        round->settle(index, false);
      }
    }
  }
  MutexLock lock(round->mu);
  outcome.finished = round->finished;
  return outcome;
}

bool VolumeWorkers::isSilent(const std::string& volume) const {
  std::shared_ptr<Worker> worker;
  {
    MutexLock lock(mu_);
    auto found = workers_.find(volume);
    if (found == workers_.end()) {
      return false;
    }
    // The copied pointer keeps the worker alive once mu_ is released, even if release() erases it
    // meanwhile.
    worker = found->second;
  }
  MutexLock lock(worker->mu);
  return worker->silent;
}

void VolumeWorkers::release(const std::string& volume) {
  std::shared_ptr<Worker> worker;
  {
    MutexLock lock(mu_);
    auto found = workers_.find(volume);
    if (found == workers_.end()) {
      return;
    }
    // With the entry gone, the next handover for this volume starts a new worker, even while the
    // old one is still working through its queue.
    worker = std::move(found->second);
    workers_.erase(found);
  }
  {
    MutexLock lock(worker->mu);
    worker->ending = true;
  }
  worker->cv.notify_all();
}

std::vector<std::string> VolumeWorkers::volumes() const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [volume, worker] : workers_) {
    out.push_back(volume);
  }
  return out;
}

}  // namespace bv
