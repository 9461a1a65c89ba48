// What the owner of a running pin feed reader keeps of it: the means to tell
// the reader to let go of its feed, and to learn when the feed is closed.
//
// A reader waits for its feed in poll() beside the handle's wake descriptor
// (an eventfd), and sleeps its back-off on the handle's stop token, so that
// stop() reaches it wherever it waits. A read the filesystem blocks in
// (one that does not answer poll) is not reached: the owner then drops the
// reader without waiting for it, and the feed closes when that read returns.
//
// Threading: every member may be called from any thread. stop() and the
// stop token are lock-free; mu_ guards the closed flag and the callbacks,
// which run with no lock held.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/unique_fd.h"

namespace bv::pinfeed {

class PinfeedReaderHandle {
 public:
  // `mountId`: the mount whose feed the reader reads (0: unknown), so that
  // a volume mounted again at the same place is told from the old one.
  explicit PinfeedReaderHandle(int mountId = 0)
      : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), mountId_(mountId) {}
  PinfeedReaderHandle(const PinfeedReaderHandle&) = delete;
  PinfeedReaderHandle& operator=(const PinfeedReaderHandle&) = delete;

  // Tells the reader to close its feed and end, and wakes its wait.
  void stop() {
    if (stop_.request_stop() && wake_.valid()) {
      const uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    }
  }
  bool stopRequested() const { return stop_.stop_requested(); }
  std::stop_token stopToken() const { return stop_.get_token(); }
  // Readable once stop() was called; -1 when no eventfd could be made (the
  // reader then only sees the stop between reads).
  int wakeFd() const { return wake_.get(); }
  int mountId() const { return mountId_; }

  // Runs `closed` once the reader has closed its feed: at once, on this
  // thread, when it already has; else on the reader's thread as it does.
  void whenClosed(std::function<void()> closed) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!closed_) {
        onClosed_.push_back(std::move(closed));
        return;
      }
    }
    closed();
  }
  bool closed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }
  // The reader's thread, right after it closed the feed.
  void markClosed() EXCLUDES(mu_) {
    std::vector<std::function<void()>> callbacks;
    {
      MutexLock lock(mu_);
      closed_ = true;
      callbacks.swap(onClosed_);
    }
    for (const auto& callback : callbacks) {
      callback();
    }
  }

 private:
  std::stop_source stop_;
  const UniqueFd wake_;
  const int mountId_;
  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> onClosed_ GUARDED_BY(mu_);
};

}  // namespace bv::pinfeed
