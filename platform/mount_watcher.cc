#include "platform/mount_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#include "platform/thread.h"

namespace bv {

struct MountWatcher::State {
  State(std::shared_ptr<MainQueue> queue, Callback callback, std::string path)
      : mainQueue(std::move(queue)),
        onChange(std::move(callback)),
        mountinfoPath(std::move(path)) {}

  // Main queue: reads the table and reports how it differs from the last.
  void compare() {
    // Cleared before the read: a report that comes during it queues another
    // comparison, which then finds what this one missed.
    pending.store(false);
    std::optional<std::vector<MountEntry>> now = readMountinfo(mountinfoPath);
    if (!now) {
      return;
    }
    const auto same = [](const MountEntry& a, const MountEntry& b) {
      return a.mountId == b.mountId && a.mountPoint == b.mountPoint;
    };
    const auto absentFrom = [&](const std::vector<MountEntry>& table) {
      return [&](const MountEntry& entry) {
        return std::none_of(table.begin(), table.end(),
                            [&](const MountEntry& other) { return same(entry, other); });
      };
    };
    MountChanges changes;
    std::copy_if(now->begin(), now->end(), std::back_inserter(changes.mounted), absentFrom(last));
    std::copy_if(last.begin(), last.end(), std::back_inserter(changes.unmounted), absentFrom(*now));
    last = std::move(*now);
    if (!changes.mounted.empty() || !changes.unmounted.empty()) {
      onChange(changes);
    }
  }

  const std::shared_ptr<MainQueue> mainQueue;
  const Callback onChange;
  const std::string mountinfoPath;
  // Whether a comparison is queued and has not begun.
  std::atomic<bool> pending{false};
  // The table the last comparison read. Written by the constructor, before
  // the thread starts, then on the main queue only.
  std::vector<MountEntry> last;
};

MountWatcher::MountWatcher(std::shared_ptr<MainQueue> mainQueue,
                           Callback onChange,
                           std::string mountinfoPath)
    : state_(std::make_shared<State>(std::move(mainQueue),
                                     std::move(onChange),
                                     std::move(mountinfoPath))) {
  // Opened before the first read, so that no change falls between them.
  watchedFd_ = ::open(state_->mountinfoPath.c_str(), O_RDONLY | O_CLOEXEC);
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watchedFd_ < 0 || stopFd_ < 0) {
    return;
  }
  // The first poll of an open file reports no change: the file's view of the
  // table begins with its opening.
  state_->last = readMountinfo(state_->mountinfoPath).value_or(std::vector<MountEntry>{});
  try {
    thread_ = std::thread(&MountWatcher::wait, state_, watchedFd_, stopFd_);
  } catch (const std::system_error&) {
    // No thread: nothing is watched, as watching() tells.
  }
}

MountWatcher::~MountWatcher() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  for (const int fd : {watchedFd_, stopFd_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  // A queued comparison finds the state gone.
  state_.reset();
}

void MountWatcher::wait(const std::shared_ptr<State>& state, int watchedFd, int stopFd) {
  setCurrentThreadName("mounts");
  const std::weak_ptr<State> weak = state;
  for (;;) {
    // POLLPRI alone: the file is always readable, and a change adds POLLPRI
    // and POLLERR, once per open file.
    pollfd fds[] = {{watchedFd, POLLPRI, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[1].revents != 0) {
      return;
    }
    if ((fds[0].revents & POLLNVAL) != 0) {
      return;
    }
    if ((fds[0].revents & (POLLPRI | POLLERR)) != 0 && !state->pending.exchange(true)) {
      state->mainQueue->async([weak] {
        if (const std::shared_ptr<State> live = weak.lock()) {
          live->compare();
        }
      });
    }
  }
}

}  // namespace bv
