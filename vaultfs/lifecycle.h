// Starting the filesystem where it can serve, and ending it in order, whatever
// asked for it: a signal, the mount disappearing (fusermount3 -u -z,
// umount -l), or the session ending by itself.
//
// The order: every open feed reads end of file; the readers get a short grace
// period to close their feeds while requests are still served; then the
// session loop is asked to end. Ending the loop needs the thread that runs it
// woken, which is done with kWakeSignal until loopEnded() is called.
//
// Threading: requestStop() may be called from any thread, any number of
// times; the first call does the work and returns when the loop has ended.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <string>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "vaultfs/feed_hub.h"
#include "vaultfs/fuse_api.h"

namespace bv::vaultfs {

// Why a filesystem of the backing directory `backing` cannot be mounted at
// `mountPoint`, or "" when it can. Both are resolved real paths (absolute,
// no symbolic links, no "." or "..", no trailing "/").
//
// With the mount point inside the backing directory, or the same, a lookup
// beneath the backing directory that reaches the mount point crosses into the
// mount and comes back to the filesystem as a request of its own, which waits
// for a worker thread while holding one; deep enough, every worker waits and
// the whole mount hangs. The backing directory inside the mount point is
// refused too: the mount hides it, and any look-up of it by its path (by this
// filesystem, or by the next one started on it) leads back through the mount.
std::string nestingProblem(const std::string& backing, const std::string& mountPoint);

class Lifecycle {
 public:
  static constexpr int kWakeSignal = SIGUSR1;

  Lifecycle(fuse_session* session,
            FeedHub& feed,
            pthread_t loopThread,
            std::chrono::milliseconds grace);

  void requestStop(const std::string& why);
  // Called by the loop thread once the session loop has returned.
  void loopEnded();
  bool stopRequested() const;

 private:
  fuse_session* const session_;
  FeedHub& feed_;
  const pthread_t loopThread_;
  const std::chrono::milliseconds grace_;
  mutable Mutex mu_;
  std::condition_variable_any ended_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool loopEnded_ GUARDED_BY(mu_) = false;
};

}  // namespace bv::vaultfs
