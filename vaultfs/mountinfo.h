// Which filesystems are mounted where, as the filesystem and its helpers ask.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/mount_table.h"

namespace bv::vaultfs {

using bv::MountEntry;

// The current mounts of this process's mount namespace, in file order.
std::vector<MountEntry> readMountInfo();

// The entry mounted last at `mountPoint` (the one on top), if any.
std::optional<MountEntry> topMountAt(const std::vector<MountEntry>& mounts,
                                     std::string_view mountPoint);

}  // namespace bv::vaultfs
