// Waiting, bounded, for what another thread or process does, in tests where
// the other side's work (a bus peer's answer, a child's exit) has no event
// the test can wait on.
//
// Threading: the calling test's thread; `holds` runs there.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace bv::testing {

// Polls `holds` until it answers true (true) or `timeout` passes (false).
inline bool eventually(const std::function<bool()>& holds,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace bv::testing
