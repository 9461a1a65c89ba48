// Stopping a process (a bv-vaultfs filesystem, a service) the way a test
// needs it stopped: every thread of it, before the test goes on.
//
// Threading: the calling test's thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace bv::testing {

// Stops `pid` and waits until every thread of it has stopped: a stop takes
// each thread when it next runs, and until then it may still answer (a
// filesystem's thread may finish the request in hand). False when it did
// not stop within 10 s.
inline bool stopProcess(pid_t pid) {
  if (kill(pid, SIGSTOP) != 0) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      const std::string stat = readFile(task.path() / "stat");
      const size_t end = stat.rfind(')');
      all = all && end != std::string::npos && end + 2 < stat.size() &&
            (stat[end + 2] == 'T' || stat[end + 2] == 't');
    }
    if (all && !error) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Resumes a stopped process on every way out of a test (a filesystem left
// stopped would hold every later look at its mount).
struct ResumeOnExit {
  pid_t pid;
  ~ResumeOnExit() { kill(pid, SIGCONT); }
};

}  // namespace bv::testing
