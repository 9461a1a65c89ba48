// A failure guard for stress tests of blocking code. A lost wake-up leaves
// threads blocked where nothing can join them, so instead of hanging until the
// test runner kills it, the process ends with a message that names what was
// still running. Tests never wait for the watchdog: it only fires on failure.
//
// Threading: made and destroyed on the test's thread; its own thread only
// waits for the deadline or for destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "platform/mutex.h"

namespace bv::testing {

class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds limit)
      : what_(std::move(what)), thread_([this, limit] { guard(limit); }) {}
  ~Watchdog() {
    {
      MutexLock lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void guard(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    MutexLock lock(mu_);
    while (!done_) {
      if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout && !done_) {
        std::fprintf(stderr, "watchdog: %s still not done after %llds (a lost wake-up?)\n",
                     what_.c_str(), static_cast<long long>(limit.count()));
        std::abort();
      }
    }
  }

  const std::string what_;
  Mutex mu_;
  std::condition_variable_any cv_;
  bool done_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: it reads the members above
};

}  // namespace bv::testing
