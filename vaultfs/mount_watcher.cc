#include "vaultfs/mount_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "vaultfs/mountinfo.h"

namespace bv::vaultfs {

MountWatcher::MountWatcher(int mountId, std::function<void()> onGone)
    : mountId_(mountId), onGone_(std::move(onGone)) {}

MountWatcher::~MountWatcher() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof(one)) < 0) {
      // Cannot fail for a fresh eventfd; the thread also rechecks each second.
    }
    thread_.join();
  }
  if (wake_ >= 0) {
    ::close(wake_);
  }
}

void MountWatcher::start() {
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

void MountWatcher::run() {
  // The mount table file reports a change as POLLPRI once per change; the
  // timeout is only a safety net.
  const int table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  for (;;) {
    bool present = false;
    for (const MountEntry& entry : readMountInfo()) {
      present = present || entry.mountId == mountId_;
    }
    if (!present) {
      onGone_();
      break;
    }
    pollfd fds[2] = {{wake_, POLLIN, 0}, {table, POLLPRI, 0}};
    const int ready = ::poll(fds, table >= 0 ? 2 : 1, 1000);
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if (fds[0].revents != 0) {
      break;
    }
  }
  if (table >= 0) {
    ::close(table);
  }
}

}  // namespace bv::vaultfs
