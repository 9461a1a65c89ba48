// Test double of the clock: time stands still until the test advances it.
// Sleepers block until the clock passes their deadline or their stop token is
// requested; tests wait for a thread to be asleep with waitForSleepers().
//
// Threading: any thread.
#pragma once

#include <chrono>
#include <condition_variable>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace bv::testing {

class FakeClock final : public Clock {
 public:
  TimePoint now() const override;
  bool sleepFor(Duration duration, std::stop_token stop) override;

  // Moves time forward and wakes the sleepers whose deadline has passed.
  void advance(Duration duration);
  // Waits (in real time, at most `timeout`) until `count` threads sleep.
  // False on timeout.
  bool waitForSleepers(int count,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Sleeps that have started so far, finished or not.
  int sleepsStarted() const;

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_ GUARDED_BY(mu_){};
  int sleepers_ GUARDED_BY(mu_) = 0;
  int sleepsStarted_ GUARDED_BY(mu_) = 0;
};

}  // namespace bv::testing
