#include "volumes/volume_identification.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>

namespace bv {
namespace {

constexpr int kReadAttempts = 4;
constexpr size_t kPlaceholderSize = sizeof(kProbePlaceholder) - 1;

// What the type name and the mounted-from name tell.
MountPointKind kindOfFilesystem(const std::string& typeName, const std::string& mountedFrom) {
  if (mountedFrom == kBrindleVaultMountedFrom) {
    return MountPointKind::kProductVolume;
  }
  if (typeName == kSmbTypeName && (mountedFrom.find("localhost") != std::string::npos ||
                                   mountedFrom.find("127.0.0.1") != std::string::npos)) {
    return MountPointKind::kLocalSmbShare;
  }
  return MountPointKind::kNotProductVolume;
}

// The decision once the filesystem holding `path` is known.
bool isBrindleVaultFilesystem(const std::string& typeName,
                              const std::string& mountedFrom,
                              const char* path) {
  switch (kindOfFilesystem(typeName, mountedFrom)) {
    case MountPointKind::kProductVolume:
      return true;
    case MountPointKind::kLocalSmbShare:
      return answersFuseReady(path);
    case MountPointKind::kNotProductVolume:
      break;
  }
  return false;
}

// The entry that the mount point of `volumes[index]` shows: a later mount on
// the same point covers the earlier ones, so the last one listed.
const MountEntry& topEntry(const std::vector<MountEntry>& volumes, size_t index) {
  const std::string& mountPoint = volumes[index].mountPoint;
  const MountEntry* top = &volumes[index];
  for (size_t later = index + 1; later < volumes.size(); ++later) {
    if (volumes[later].mountPoint == mountPoint) {
      top = &volumes[later];
    }
  }
  return *top;
}

// Removes the attribute if it still holds the placeholder this probe wrote;
// a value another program wrote since stays. No attribute call removes a
// value only if it is still a given one, so the check and the removal are two
// calls: a value written between them is removed all the same. That window,
// one call long, is what is left of the race with other writers; the
// create-only write and this check close every other. (A placeholder written
// by a second probe looks like ours; removing it loses no status.)
// The attribute calls of one policy.
struct AttributeCalls {
  ssize_t (*get)(const char*, const char*, void*, size_t);
  int (*set)(const char*, const char*, const void*, size_t, int);
  int (*remove)(const char*, const char*);
};

AttributeCalls attributeCalls(LinkPolicy links) {
  if (links == LinkPolicy::kNoFollow) {
    return {&::lgetxattr, &::lsetxattr, &::lremovexattr};
  }
  return {&::getxattr, &::setxattr, &::removexattr};
}

void removeOwnPlaceholder(const char* path,
                          const char* name,
                          const std::function<void(ProbeStep)>& beforeCall,
                          const AttributeCalls& calls) {
  if (beforeCall) {
    beforeCall(ProbeStep::kPlaceholderCheck);
  }
  char value[kPlaceholderSize];
  // A longer value fails with ERANGE and is not ours either.
  const ssize_t length = calls.get(path, name, value, sizeof value);
  if (length != static_cast<ssize_t>(kPlaceholderSize) ||
      std::memcmp(value, kProbePlaceholder, kPlaceholderSize) != 0) {
    return;
  }
  if (beforeCall) {
    beforeCall(ProbeStep::kRemoval);
  }
  calls.remove(path, name);
}

}  // namespace

bool isInBrindleVault(const MountTable& mounts, const char* path) {
  if (path == nullptr) {
    return false;
  }
  const std::optional<FilesystemInfo> info = mounts.statfs(path);
  if (!info) {
    return false;
  }
  return isBrindleVaultFilesystem(info->typeName, info->mountedFrom, path);
}

bool isBrindleVaultMountPoint(const std::vector<MountEntry>& volumes, size_t index) {
  if (index >= volumes.size()) {
    return false;
  }
  const MountEntry& top = topEntry(volumes, index);
  return isBrindleVaultFilesystem(top.typeName, top.source, volumes[index].mountPoint.c_str());
}

MountPointKind mountPointKindFromTable(const std::vector<MountEntry>& volumes, size_t index) {
  if (index >= volumes.size()) {
    return MountPointKind::kNotProductVolume;
  }
  const MountEntry& top = topEntry(volumes, index);
  return kindOfFilesystem(top.typeName, top.source);
}

bool answersFuseReady(const char* path) {
  std::unique_ptr<char[]> value;
  return getXAttr(path, kFuseReadyAttribute, &value) >= 0;
}

ssize_t getXAttr(const char* path, const char* name, std::unique_ptr<char[]>* out) {
  return getXAttr(path, name, out, {});
}

ssize_t getXAttr(const char* path,
                 const char* name,
                 std::unique_ptr<char[]>* out,
                 const std::function<void(ProbeStep)>& beforeCall) {
  return getXAttr(path, name, out, beforeCall, LinkPolicy::kFollow);
}

ssize_t getXAttr(const char* path,
                 const char* name,
                 std::unique_ptr<char[]>* out,
                 const std::function<void(ProbeStep)>& beforeCall,
                 LinkPolicy links) {
  const AttributeCalls calls = attributeCalls(links);
  if (out == nullptr) {
    return -1;
  }
  out->reset();
  const auto step = [&](ProbeStep next) {
    if (beforeCall) {
      beforeCall(next);
    }
  };
  bool placeholderWritten = false;
  step(ProbeStep::kSizeQuery);
  ssize_t size = calls.get(path, name, nullptr, 0);
  if (size < 0) {
    // Only a missing attribute is probed. Any other failure (EACCES on an
    // item that may be written but not read, EIO, ...) says nothing of the
    // value, which may well exist and must not be touched.
    if (errno != ENODATA) {
      return -1;
    }
    // Create only: a value that another program wrote since the size query
    // is never replaced. EEXIST means such a value is there: read it, and
    // leave it as it is.
    step(ProbeStep::kPlaceholderWrite);
    if (calls.set(path, name, kProbePlaceholder, kPlaceholderSize, XATTR_CREATE) == 0) {
      placeholderWritten = true;
    } else if (errno != EEXIST) {
      return -1;
    }
    step(ProbeStep::kSizeQuery);
    size = calls.get(path, name, nullptr, 0);
    if (size < 0) {
      if (placeholderWritten) {
        removeOwnPlaceholder(path, name, beforeCall, calls);
      }
      return -1;
    }
  }
  std::unique_ptr<char[]> buffer;
  ssize_t read = -1;
  // A value that grows between the size query and the read (a status going
  // from "in progress" to "parent pinned") fails the read with ERANGE; ask
  // for the size again rather than report a failure the item does not have.
  // A read with capacity 0 cannot fail so: it answers the value's current
  // length and copies nothing, so a length past the capacity means the same.
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    buffer.reset(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
    if (!buffer) {
      read = -1;
      break;
    }
    step(ProbeStep::kRead);
    read = calls.get(path, name, buffer.get(), static_cast<size_t>(size));
    if (read > size) {
      read = -1;
      errno = ERANGE;
    }
    if (read >= 0 || errno != ERANGE) {
      break;
    }
    step(ProbeStep::kSizeQuery);
    size = calls.get(path, name, nullptr, 0);
    if (size < 0) {
      break;
    }
  }
  if (placeholderWritten) {
    removeOwnPlaceholder(path, name, beforeCall, calls);
  }
  if (read < 0) {
    return -1;
  }
  buffer[read] = '\0';
  *out = std::move(buffer);
  return read;
}

}  // namespace bv
