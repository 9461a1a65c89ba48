// Tells when mounts come and go in the process's mount namespace.
//
// A thread of its own, "mounts", waits for the kernel's change report on the
// mountinfo file (POLLPRI, proc(5)); the main queue then reads the table,
// compares it with the one it read last and calls back with the mounts that
// appeared and the ones that went. A remount, or a change of propagation,
// keeps a mount's identifier and mount point and is no change here.
//
// Threading: made and destroyed on one thread (the main thread in a host).
// The "mounts" thread only waits and posts; reading, comparing and the
// callback run on the main queue, one at a time. Reports that come while a
// comparison is queued are folded into it, so that a burst of mounts costs
// one comparison. The callback is not run once the destructor has returned,
// even when its comparison was already queued.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/mount_table.h"

namespace bv {

struct MountChanges {
  std::vector<MountEntry> mounted;    // in mount order
  std::vector<MountEntry> unmounted;  // in the order the last table had them
};

class MountWatcher {
 public:
  using Callback = std::function<void(const MountChanges&)>;

  // Reads the table as it is now (what later changes are measured against)
  // and starts watching. Watches nothing when the file cannot be opened or
  // the thread cannot be made: watching() says so.
  MountWatcher(std::shared_ptr<MainQueue> mainQueue,
               Callback onChange,
               std::string mountinfoPath = "/proc/self/mountinfo");
  // Stops the thread and waits for it; a comparison already queued does
  // nothing.
  ~MountWatcher();
  MountWatcher(const MountWatcher&) = delete;
  MountWatcher& operator=(const MountWatcher&) = delete;

  bool watching() const { return thread_.joinable(); }

 private:
  // What the thread and the queued comparisons share; the comparisons hold
  // it weakly.
  struct State;

  // The body of the "mounts" thread: polls the watched file and stopFd_.
  static void wait(const std::shared_ptr<State>& state, int watchedFd, int stopFd);

  std::shared_ptr<State> state_;
  int watchedFd_ = -1;  // the mountinfo file, open for its change reports
  int stopFd_ = -1;     // written by the destructor to end the thread
  std::thread thread_;
};

}  // namespace bv
