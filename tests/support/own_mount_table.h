// A mount table of the test's own, where it may have one (root): the mounts
// the test makes from then on are seen by this process and its children
// alone. Tests that unmount a volume use it, so that no other program on the
// machine (another test's service, reading every volume's feed it sees)
// holds the volume and makes the unmount fail as busy.
//
// Threading: call it while the process has one thread (unshare() refuses
// a process whose threads share its filesystem context).
#pragma once

#include <sched.h>
#include <sys/mount.h>

namespace bv::testing {

// True when the process now has a mount table of its own.
inline bool ownMountTable() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace bv::testing
