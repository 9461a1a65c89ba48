#include "volumes/volume_identification.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace bv {
namespace {

constexpr int kReadAttempts = 4;

}  // namespace

bool isInBrindleVault(const MountTable& mounts, const char* path) {
  if (path == nullptr) {
    return false;
  }
  const std::optional<FilesystemInfo> info = mounts.statfs(path);
  if (!info) {
    return false;
  }
  if (info->mountedFrom == kBrindleVaultMountedFrom) {
    return true;
  }
  if (info->typeName == kSmbTypeName &&
      (info->mountedFrom.find("localhost") != std::string::npos ||
       info->mountedFrom.find("127.0.0.1") != std::string::npos)) {
    std::unique_ptr<char[]> value;
    return getXAttr(path, kFuseReadyAttribute, &value) >= 0;
  }
  return false;
}

ssize_t getXAttr(const char* path, const char* name, std::unique_ptr<char[]>* out) {
  if (out == nullptr) {
    return -1;
  }
  out->reset();
  bool placeholderWritten = false;
  ssize_t size = getxattr(path, name, nullptr, 0);
  if (size < 0) {
    if (setxattr(path, name, kProbePlaceholder, std::strlen(kProbePlaceholder), 0) != 0) {
      return -1;
    }
    size = getxattr(path, name, nullptr, 0);
    if (size < 0) {
      removexattr(path, name);
      return -1;
    }
    placeholderWritten = true;
  }
  std::unique_ptr<char[]> buffer;
  ssize_t read = -1;
  // A value that grows between the size query and the read (a status going
  // from "in progress" to "parent pinned") fails the read with ERANGE; ask
  // for the size again rather than report a failure the item does not have.
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    buffer.reset(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
    if (!buffer) {
      if (placeholderWritten) {
        removexattr(path, name);
      }
      return -1;
    }
    read = getxattr(path, name, buffer.get(), static_cast<size_t>(size));
    if (read >= 0 || errno != ERANGE) {
      break;
    }
    size = getxattr(path, name, nullptr, 0);
    if (size < 0) {
      break;
    }
  }
  if (placeholderWritten) {
    removexattr(path, name);
  }
  if (read < 0) {
    return -1;
  }
  buffer[read] = '\0';
  *out = std::move(buffer);
  return read;
}

}  // namespace bv
