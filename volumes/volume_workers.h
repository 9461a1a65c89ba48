// The reads and writes of a volume's items, asked from threads that must
// never wait on a volume that has stopped answering (the host's thread, the
// status monitor).
//
// Each product volume gets one worker thread ("bv-vol-<name>"), started when
// work for it first comes and ended when the volume is let go (release()).
// Callers hand work over in jobs, a job doing many items, and wait for the
// jobs of one call together (run(), or handOver() and later wait(), so that
// a caller can hand over its next jobs before it waits for these). A volume's worker is held to a
// deadline: a caller waits for it only while it keeps finishing jobs, at
// most `deadline` for each once it has begun. A worker that has not
// finished its job by then is stuck in its filesystem (no thread can be taken out of a FUSE request
// whose daemon has stopped): its volume is marked silent, its queued jobs
// are dropped unrun, and every later job of the volume is answered at once,
// not run, until the stuck job returns. The worker then drops what was
// queued meanwhile, the volume answers again, and `onAnswersAgain` runs (on
// that worker) so that the owner can ask again what it got no answer for.
//
// Workers share the process's descriptor table: a worker left in a stopped
// FUSE request keeps that table alive after a kill -9, and with it the
// service's bus connection. (A table of a worker's own is made by copying
// the process's and closing the copies, and closing a copy of a stopped
// volume's file waits for that volume.)
//
// Exit: nothing waits for a worker. The destructor and release() end an
// idle worker by waking it; a stuck worker is left to its filesystem and
// ends, detached, when its job returns.
//
// Threading: every member may be called from any thread. mu_ guards the map
// of workers; each worker's own lock guards its queue and state; each call of
// handOver() (run() makes one) has a lock of its own, under which its wait()
// waits and which a worker takes when it finishes one of its jobs. A worker
// holds no lock while it runs a job; no thread holds two of these locks at
// once except handOver() and wait(), which take a worker's lock under
// neither of the others. A Handover is used by one thread at a time (the
// one that waits for it); its jobs reach the workers under their locks.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"

namespace bv {

class VolumeWorkers {
 public:
  // A job for the worker of the volume mounted at `volume`. `work` runs on
  // that worker and may run on after run() returned without it: it must own
  // what it reads and writes (a shared result that the caller reads only
  // when run() says the job finished).
  struct Job {
    std::string volume;
    std::function<void()> work;
  };
  // What run() tells of one call.
  struct Outcome {
    std::vector<bool> finished;  // per job: it ran to its end
    // The volumes that became silent during this call, each once: the time
    // to log it.
    std::vector<std::string> newlySilent;
  };

  // `onAnswersAgain` (may be empty) gets the mount point of a silent volume
  // whose stuck job returned; it runs on that volume's worker, no lock held.
  explicit VolumeWorkers(std::function<void(const std::string&)> onAnswersAgain = {});
  ~VolumeWorkers();
  VolumeWorkers(const VolumeWorkers&) = delete;
  VolumeWorkers& operator=(const VolumeWorkers&) = delete;

  // Jobs handed over and not yet waited for (handOver()); move-only. Left
  // without a wait, its jobs still run (or are dropped) as queued.
  class Handover {
   public:
    Handover(Handover&&) noexcept;
    Handover& operator=(Handover&&) noexcept;
    ~Handover();

   private:
    friend class VolumeWorkers;
    struct State;
    explicit Handover(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
  };

  // Runs the jobs, each on its volume's worker in order, the volumes' at
  // once, and returns once every job has finished, or has been given up
  // because its volume is (or became) silent. A volume is given up when its
  // worker has been inside one job for `deadline` without finishing any (a
  // worker not yet scheduled is waited for). A job whose worker cannot be
  // started is not run. The same as wait(handOver(jobs), deadline).
  Outcome run(std::vector<Job> jobs, std::chrono::milliseconds deadline) EXCLUDES(mu_);
  // run() in two steps: handOver() queues the jobs on their workers and
  // returns at once; wait() then waits for them as run() does. Jobs handed
  // over behind others' on a volume wait for those first; when a wait for
  // earlier jobs gives a volume up, the jobs handed over behind them are
  // dropped unrun, and this wait answers them at once (not finished) without
  // naming the volume again. Each handover is waited for once.
  Handover handOver(std::vector<Job> jobs) EXCLUDES(mu_);
  Outcome wait(Handover handover, std::chrono::milliseconds deadline) EXCLUDES(mu_);

  // Whether the volume at `volume` is silent now.
  bool isSilent(const std::string& volume) const EXCLUDES(mu_);

  // Ends the worker of a volume no longer served, once its queue is done;
  // a stuck worker ends when its job returns. Work asked later starts a new
  // worker.
  void release(const std::string& volume) EXCLUDES(mu_);
  // The volumes that have a worker, started or stuck.
  std::vector<std::string> volumes() const EXCLUDES(mu_);

 private:
  struct Worker;
  struct Round;

  // The worker of `volume`, started if there is none; null when no thread
  // could be started.
  std::shared_ptr<Worker> workerFor(const std::string& volume) EXCLUDES(mu_);

  const std::function<void(const std::string&)> onAnswersAgain_;
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<Worker>> workers_ GUARDED_BY(mu_);
};

}  // namespace bv
