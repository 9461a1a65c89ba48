#include "vaultfs/lifecycle.h"

#include <cstdio>
#include <string>

namespace bv::vaultfs {
namespace {

// `inner` lies strictly below `outer`, by path components ("/a/bc" is not
// below "/a/b").
bool isBelow(const std::string& inner, const std::string& outer) {
  if (outer == "/") {
    return inner != "/";
  }
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

}  // namespace

std::string nestingProblem(const std::string& backing, const std::string& mountPoint) {
  if (mountPoint == backing) {
    return "the mount point " + mountPoint +
           " is the backing directory; its requests would come back to the filesystem itself";
  }
  if (isBelow(mountPoint, backing)) {
    return "the mount point " + mountPoint + " lies inside the backing directory " + backing +
           "; its requests would come back to the filesystem itself";
  }
  if (isBelow(backing, mountPoint)) {
    return "the backing directory " + backing + " lies inside the mount point " + mountPoint +
           "; the mount would hide it, and its path would lead back to the filesystem itself";
  }
  return {};
}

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
