#include "volumes/volume_prober.h"

#include <condition_variable>
#include <exception>
#include <set>
#include <utility>

#include "platform/file_url.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace bv {

// The mount points whose probe outlived its round and has not returned yet.
struct VolumeProber::Late {
  explicit Late(std::function<void(const std::string&)> callback)
      : onLateAnswer(std::move(callback)) {}
  const std::function<void(const std::string&)> onLateAnswer;
  Mutex mu;
  std::set<std::string> mountPoints GUARDED_BY(mu);
};

// One call of probe(): the answers so far and who still owes one.
struct VolumeProber::Round {
  explicit Round(size_t count) : answers(count), answered(count, false), givenUp(count, false) {}
  Mutex mu;
  std::condition_variable_any cv;
  std::vector<int> answers GUARDED_BY(mu);
  std::vector<bool> answered GUARDED_BY(mu);
  // Set when the round returned without this probe's answer: the probe is
  // late, and its mount point is in Late until it returns.
  std::vector<bool> givenUp GUARDED_BY(mu);
  size_t waiting GUARDED_BY(mu) = 0;
};

VolumeProber::VolumeProber(std::function<void(const std::string&)> onLateAnswer)
    : late_(std::make_shared<Late>(std::move(onLateAnswer))) {}

VolumeProber::~VolumeProber() = default;

std::vector<VolumeProber::Result> VolumeProber::probe(std::vector<Request> requests,
                                                      std::chrono::milliseconds deadline) {
  std::vector<Result> results(requests.size());
  const auto round = std::make_shared<Round>(requests.size());
  std::vector<bool> started(requests.size(), false);
  for (size_t index = 0; index < requests.size(); ++index) {
    const std::string& mountPoint = requests[index].mountPoint;
    {
      MutexLock lock(late_->mu);
      if (late_->mountPoints.contains(mountPoint)) {
        continue;  // still stuck in its last probe: said so then
      }
    }
    {
      MutexLock lock(round->mu);
      ++round->waiting;
    }
    try {
      Thread thread([round, late = late_, index, mountPoint,
                     probe = std::move(requests[index].probe)](const std::stop_token&) {
        // The probe shares the process's descriptor table. A table of its
        // own cannot be had without a copy of the process's descriptors,
        // and closing a copy of a stopped volume's feed waits for that
        // volume: the probe of another volume would hang.
        const int answer = probe();
        bool wasGivenUp = false;
        {
          MutexLock lock(round->mu);
          round->answers[index] = answer;
          round->answered[index] = true;
          wasGivenUp = round->givenUp[index];
          --round->waiting;
        }
        round->cv.notify_all();
        if (wasGivenUp) {
          {
            MutexLock lock(late->mu);
            late->mountPoints.erase(mountPoint);
          }
          if (late->onLateAnswer) {
            late->onLateAnswer(mountPoint);
          }
        }
      });
      thread.setName("volume-probe-" +
                     FileURL::fileURLWithPath(mountPoint, true).lastPathComponent());
      thread.setQualityOfService(QualityOfService::kUserInitiated);
      thread.start();
      thread.detach();  // it ends when its filesystem answers
      started[index] = true;
    } catch (const std::exception&) {
      // No thread: no answer this time, and nothing left running.
      MutexLock lock(round->mu);
      --round->waiting;
      results[index].newlySilent = true;
    }
  }

  const auto giveUp = std::chrono::steady_clock::now() + deadline;
  MutexLock lock(round->mu);
  while (round->waiting > 0 && round->cv.wait_until(round->mu, giveUp) != std::cv_status::timeout) {
  }
  for (size_t index = 0; index < requests.size(); ++index) {
    if (round->answered[index]) {
      results[index].answer = round->answers[index];
    } else if (started[index]) {
      round->givenUp[index] = true;
      results[index].newlySilent = true;
      MutexLock lateLock(late_->mu);
      late_->mountPoints.insert(requests[index].mountPoint);
    }
  }
  return results;
}

}  // namespace bv
