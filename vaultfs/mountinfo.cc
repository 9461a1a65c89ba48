/*
 * Lists mounts through the platform's mount table, and searches such a list by exact mount point.
 */
#include "vaultfs/mountinfo.h"

namespace bv::vaultfs {

std::vector<MountEntry> readMountInfo() {
  return ProcMountTable().mountedVolumes();
}

std::optional<MountEntry> topMountAt(const std::vector<MountEntry>& mounts,
                                     std::string_view mountPoint) {
  std::optional<MountEntry> found;
  for (const MountEntry& entry : mounts) {
    if (entry.mountPoint == mountPoint) {
      // No break: a later match replaces an earlier one.
      found = entry;
    }
  }
  return found;
}

}  // namespace bv::vaultfs
