// Recognising the product's volumes, and the extended-attribute probe.
//
// Both functions keep no state and may run on any thread at once. Neither
// logs: every failure is the answer false or the result -1.
#pragma once

#include <sys/types.h>

#include <memory>

#include "platform/mount_table.h"

namespace bv {

inline constexpr char kBrindleVaultMountedFrom[] = "brindleVault";
inline constexpr char kSmbTypeName[] = "smbfs";
inline constexpr char kFuseReadyAttribute[] = "user.bv.fuseReady";
inline constexpr char kProbePlaceholder[] = "bv:INVALID";  // written as 10 bytes, no NUL

// Whether `path` (absolute, or null) lies on a product volume: mounted from
// "brindleVault", or an SMB share from "localhost"/"127.0.0.1" whose root
// filesystem answers "user.bv.fuseReady". `mounts` stands in for statfs.
bool isInBrindleVault(const MountTable& mounts, const char* path);

// Reads the attribute `name` of `path` (links followed). Returns the value's
// length and sets *out to a new buffer of length + 1 bytes holding the value
// and a NUL; or returns -1 and sets *out to null. When the attribute cannot
// be read at first, writes the placeholder "bv:INVALID", reads whatever the
// filesystem then reports, and removes the attribute again on every path
// after the write succeeded. With out null: -1 and no attribute call.
ssize_t getXAttr(const char* path, const char* name, std::unique_ptr<char[]>* out);

}  // namespace bv
