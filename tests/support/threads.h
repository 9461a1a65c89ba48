// Counting the threads of this process, to show that nothing is left behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

namespace bv::testing {

// Sanitizer runtimes start helper threads of their own when the first thread
// is made; make one first so that they are counted in a baseline.
inline int threadCount() {
  static const bool warmedUp = [] {
    std::thread([] {}).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
  }();
  (void)warmedUp;
  int n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Waits (bounded) until the process has at most `count` threads.
inline bool waitForThreadCount(int count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (threadCount() > count) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace bv::testing
