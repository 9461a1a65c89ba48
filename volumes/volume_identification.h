// Recognising the product's volumes, and the extended-attribute probe.
//
// Every function keeps no state and may run on any thread at once. None
// logs: every failure is the answer false or the result -1.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <vector>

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

// The same question for the mount point of `volumes[index]`, answered from
// the mount table alone, as a rescan asks it for every mounted volume: the
// filesystem seen at a mount point is the last one listed on it. Nothing
// else is looked at, so a filesystem that hangs elsewhere cannot stall the
// rescan; only a local SMB share gets its "user.bv.fuseReady" probed.
bool isBrindleVaultMountPoint(const std::vector<MountEntry>& volumes, size_t index);

// The part of that answer the mount table alone gives, so that a caller can
// ask the filesystem (which may hang) on a thread of its own, and only where
// it must.
enum class MountPointKind {
  kNotProductVolume,  // nothing of it needs to be looked at
  kProductVolume,     // mounted from "brindleVault"
  kLocalSmbShare,     // a product volume if its root answers "user.bv.fuseReady"
};
MountPointKind mountPointKindFromTable(const std::vector<MountEntry>& volumes, size_t index);
// The attribute probe of a local SMB share's root (`path`).
bool answersFuseReady(const char* path);

// Reads the attribute `name` of `path` (links followed). Returns the value's
// length and sets *out to a new buffer of length + 1 bytes holding the value
// and a NUL; or returns -1 and sets *out to null. With out null: -1 and no
// attribute call.
//
// When the attribute does not exist (ENODATA), writes the placeholder
// "bv:INVALID" where none exists yet, reads whatever the filesystem then
// reports, and removes the placeholder again if it is still there. A value
// that another program writes meanwhile is read, never overwritten and never
// removed. Any other failure of the first size query is a failure: nothing
// is written.
ssize_t getXAttr(const char* path, const char* name, std::unique_ptr<char[]>* out);

// The attribute calls of a probe, in the order they can come.
enum class ProbeStep {
  kSizeQuery,         // getxattr without a buffer; again after a write or a grown value
  kPlaceholderWrite,  // setxattr of the placeholder, create only
  kRead,              // getxattr into the buffer
  kPlaceholderCheck,  // getxattr: is the placeholder still ours to remove?
  kRemoval,           // removexattr of the placeholder
};

// getXAttr with `beforeCall` run on the calling thread before each attribute
// call it makes: lets a test change the attribute between two steps, as
// another program could. An empty hook is never called.
ssize_t getXAttr(const char* path,
                 const char* name,
                 std::unique_ptr<char[]>* out,
                 const std::function<void(ProbeStep)>& beforeCall);

// Whether the attribute calls follow a link at the end of the path.
enum class LinkPolicy { kFollow, kNoFollow };
// getXAttr with every attribute call made as `links` says: with kNoFollow a
// link at the path is the item asked about (lgetxattr, lsetxattr, ...), so
// a path that turns into a link after its caller examined it leads the
// probe nowhere else (no user attribute can be written on a link).
ssize_t getXAttr(const char* path,
                 const char* name,
                 std::unique_ptr<char[]>* out,
                 const std::function<void(ProbeStep)>& beforeCall,
                 LinkPolicy links);

}  // namespace bv
