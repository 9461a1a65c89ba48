// Time as the extension sees it. Waits go through a Clock so that tests drive
// the five-second monitor and every other wait without sleeping.
//
// Threading: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <stop_token>

#include "platform/mutex.h"

namespace bv {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Blocks the calling thread for `duration`, or until `stop` is requested.
  // Returns true when the whole duration passed, false when the stop request
  // ended the sleep early (also when it was requested before the call).
  virtual bool sleepFor(Duration duration, std::stop_token stop) = 0;
};

// The steady clock of the machine.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  bool sleepFor(Duration duration, std::stop_token stop) override;

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace bv
