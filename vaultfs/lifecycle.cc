#include "vaultfs/lifecycle.h"

#include <cstdio>

namespace bv::vaultfs {

Lifecycle::Lifecycle(fuse_session* session,
                     FeedHub& feed,
                     pthread_t loopThread,
                     std::chrono::milliseconds grace)
    : session_(session), feed_(feed), loopThread_(loopThread), grace_(grace) {}

bool Lifecycle::stopRequested() const {
  MutexLock lock(mu_);
  return stopping_;
}

void Lifecycle::requestStop(const std::string& why) {
  {
    MutexLock lock(mu_);
    if (stopping_ || loopEnded_) {
      return;
    }
    stopping_ = true;
  }
  std::fprintf(stderr, "bv-vaultfs: stopping: %s\n", why.c_str());
  feed_.shutdown();
  feed_.waitUntilAllClosed(grace_);
  fuse_session_exit(session_);
  // The loop thread sleeps until a worker ends or a signal interrupts it; a
  // signal sent just before it goes to sleep is lost, hence the repeats.
  MutexLock lock(mu_);
  while (!loopEnded_) {
    ::pthread_kill(loopThread_, kWakeSignal);
    ended_.wait_for(mu_, std::chrono::milliseconds(50));
  }
}

void Lifecycle::loopEnded() {
  MutexLock lock(mu_);
  loopEnded_ = true;
  ended_.notify_all();
}

}  // namespace bv::vaultfs
