#include "platform/clock.h"

namespace bv {

Clock::TimePoint SystemClock::now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

bool SystemClock::sleepFor(Duration duration, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  MutexLock lock(mu_);
  // Nothing ever notifies cv_ but the stop request; spurious wake-ups loop.
  while (!stop.stop_requested()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return true;
    }
    cv_.wait_until(mu_, stop, deadline, [] { return false; });
  }
  return false;
}

}  // namespace bv
