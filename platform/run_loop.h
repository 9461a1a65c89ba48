// The host's run loop: one thread that delivers host callbacks, menu actions,
// distributed notifications and main-queue work, one at a time.
//
// Every event source posts to the main queue or is a watched descriptor whose
// callback runs on the loop's thread; nothing the loop runs overlaps.
//
// Threading: run() on the main thread; quit() from any thread; watch() and
// unwatch() on the loop's thread (or before run()).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include "platform/dispatch.h"

namespace bv {

class RunLoop {
 public:
  explicit RunLoop(std::shared_ptr<MainQueue> mainQueue);
  ~RunLoop();

  // Calls `onReadable` on the loop's thread whenever `fd` is readable.
  void watch(int fd, std::function<void()> onReadable);
  void unwatch(int fd);

  // Runs until quit(). Returns at once when quit() came first.
  void run();
  // Runs until `done` answers true (checked after every event) or the
  // timeout passes; false on timeout.
  bool runUntil(const std::function<bool()>& done,
                std::optional<std::chrono::milliseconds> timeout);
  void quit();

 private:
  // Waits for one round of events (at most until `deadline`) and runs them.
  void runOnce(std::optional<std::chrono::steady_clock::time_point> deadline);

  std::shared_ptr<MainQueue> mainQueue_;
  std::map<int, std::function<void()>> watches_;  // loop thread only
  std::atomic<bool> quit_{false};
  int quitFd_ = -1;
};

}  // namespace bv
