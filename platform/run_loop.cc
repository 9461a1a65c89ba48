#include "platform/run_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace bv {

RunLoop::RunLoop(std::shared_ptr<MainQueue> mainQueue)
    : mainQueue_(std::move(mainQueue)), quitFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RunLoop::~RunLoop() {
  if (quitFd_ >= 0) {
    close(quitFd_);
  }
}

void RunLoop::watch(int fd, std::function<void()> onReadable) {
  watches_[fd] = std::move(onReadable);
}

void RunLoop::unwatch(int fd) {
  watches_.erase(fd);
}

void RunLoop::quit() {
  quit_.store(true);
  const uint64_t one = 1;
  (void)!write(quitFd_, &one, sizeof one);
}

void RunLoop::run() {
  while (!quit_.load()) {
    runOnce(std::nullopt);
  }
}

bool RunLoop::runUntil(const std::function<bool()>& done,
                       std::optional<std::chrono::milliseconds> timeout) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) {
    deadline = std::chrono::steady_clock::now() + *timeout;
  }
  for (;;) {
    if (done()) {
      return true;
    }
    if (quit_.load() || (deadline && std::chrono::steady_clock::now() >= *deadline)) {
      return done();
    }
    runOnce(deadline);
  }
}

void RunLoop::runOnce(std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Work already queued runs without waiting, so a task that queues another
  // does not depend on the wake descriptor. It runs a batch at a time, the
  // tasks queued before the round, and every round also looks at the
  // watched descriptors: work queued without pause (a busy pin feed) cannot
  // keep the loop from them.
  const bool queued = !mainQueue_->empty();
  std::vector<pollfd> fds;
  fds.push_back({mainQueue_->wakeFd(), POLLIN, 0});
  fds.push_back({quitFd_, POLLIN, 0});
  for (const auto& [fd, callback] : watches_) {
    fds.push_back({fd, POLLIN, 0});
  }
  int timeoutMs = -1;
  if (queued) {
    timeoutMs = 0;
  } else if (deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count() + 1));
  }
  const int ready = poll(fds.data(), fds.size(), timeoutMs);
  if (ready < 0) {
    return;  // EINTR: the caller checks its conditions again
  }
  if (queued || (fds[0].revents & POLLIN) != 0) {
    mainQueue_->runQueued();
  }
  if (ready == 0) {
    return;  // timeout
  }
  for (size_t i = 2; i < fds.size(); ++i) {
    // POLLNVAL too: a descriptor closed under the loop must reach its
    // callback (whose read then fails) rather than spin the loop.
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) {
      continue;
    }
    // The callback may unwatch descriptors; look it up again each time.
    auto it = watches_.find(fds[i].fd);
    if (it != watches_.end()) {
      auto callback = it->second;
      callback();
    }
  }
}

}  // namespace bv
