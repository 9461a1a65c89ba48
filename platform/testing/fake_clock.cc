/*
 * Simulates time with a value that moves only in advance(). One condition variable serves both
 * sides: sleepers wait on it for their deadline, and waitForSleepers waits on it for the sleeper
 * count. Changes to either therefore notify all waiters.
 */
#include "platform/testing/fake_clock.h"

namespace bv::testing {

Clock::TimePoint FakeClock::now() const {
  MutexLock lock(mu_);
  return now_;
}

bool FakeClock::sleepFor(Duration duration, std::stop_token stop) {
  MutexLock lock(mu_);
  const TimePoint deadline = now_ + duration;
  ++sleepers_;
  ++sleepsStarted_;
  cv_.notify_all();
  // False when a stop request ends the wait before the deadline.
  const bool full =
      cv_.wait(mu_, stop, [&]() NO_THREAD_SAFETY_ANALYSIS { return now_ >= deadline; });
  --sleepers_;
  cv_.notify_all();
  return full;
}

void FakeClock::advance(Duration duration) {
  MutexLock lock(mu_);
  now_ += duration;
  cv_.notify_all();
}

bool FakeClock::waitForSleepers(int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  while (sleepers_ < count) {
    if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout) {
      return sleepers_ >= count;
    }
  }
  return true;
}

int FakeClock::sleepsStarted() const {
  MutexLock lock(mu_);
  return sleepsStarted_;
}

}  // namespace bv::testing
