// Reading /proc/self/mountinfo: which filesystems are mounted where.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::vaultfs {

struct MountEntry {
  int id = 0;
  std::string device;  // "major:minor" of the mounted filesystem
  std::string mountPoint;
  std::string fsType;  // e.g. "fuse.bv-vaultfs"
  std::string source;  // the mounted-from name, e.g. "brindleVault"
};

// Parses the text of a mountinfo file; lines that do not parse are skipped.
// Octal escapes (\040 for a space, ...) in paths and names are decoded.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The current mounts of this process's mount namespace, in file order.
std::vector<MountEntry> readMountInfo();

// The entry mounted last at `mountPoint` (the one on top), if any.
std::optional<MountEntry> topMountAt(const std::vector<MountEntry>& mounts,
                                     std::string_view mountPoint);

}  // namespace bv::vaultfs
