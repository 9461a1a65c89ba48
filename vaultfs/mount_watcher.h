// Notices when a mount leaves the mount table (a lazy unmount detaches it
// while files are still open, and nothing else tells the filesystem).
//
// Threading: its own thread calls `onGone` once, from that thread.
#pragma once

#include <functional>
#include <thread>

namespace bv::vaultfs {

class MountWatcher {
 public:
  MountWatcher(int mountId, std::function<void()> onGone);
  ~MountWatcher();  // stops the thread (after onGone returned, if it runs)
  MountWatcher(const MountWatcher&) = delete;
  MountWatcher& operator=(const MountWatcher&) = delete;

  void start();

 private:
  void run();

  const int mountId_;
  const std::function<void()> onGone_;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace bv::vaultfs
