#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "extension/brindle_vault_finder_sync.h"
#include "platform/utf8.h"
#include "status/pinning_states.h"
#include "status/pinning_status_read.h"
#include "status/resolved_item.h"
#include "volumes/volume_identification.h"

namespace bv {
namespace {

constexpr char kPinningAttribute[] = "user.bv.isPinned";

// The existence test follows links, so a dangling link does not exist.
bool itemExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The status the attribute of an item reads; nullopt when it cannot be read.
std::optional<std::string> readStatusAttribute(const std::string& path,
                                               LinkPolicy links = LinkPolicy::kFollow) {
  std::unique_ptr<char[]> value;
  const ssize_t length = getXAttr(path.c_str(), kPinningAttribute, &value, {}, links);
  if (length < 0 || !value) {
    return std::nullopt;
  }
  // Up to the first NUL: a value holding one reads as the text before it.
  const std::string_view text(value.get(), std::strlen(value.get()));
  if (!isValidUtf8(text)) {
    return kStatusInvalid;
  }
  return std::string(text);
}

// The status the attribute of an existing item reads.
std::string statusFromAttribute(const std::string& path) {
  return readStatusAttribute(path).value_or(kStatusUnpinned);
}

// Writes the request for `status` into the attribute of an existing item.
std::optional<PinningError> writeStatusAttribute(const std::string& path,
                                                 const std::string& status) {
  const std::string bytes = status == kStatusParentPinned ? std::string("reset") : status;
  // The request ends at its first NUL, which is never written.
  const size_t count = std::strlen(bytes.c_str());
  if (setxattr(path.c_str(), kPinningAttribute, bytes.data(), count, 0) != 0) {
    return PinningError{kPOSIXErrorDomain, errno, "Failed to set extended attribute"};
  }
  return std::nullopt;
}

}  // namespace

std::string BrindleVaultFinderSync::getPinningStatusForURL(const FileURL& url) const {
  const std::string& path = url.path();
  if (!itemExists(path)) {
    return kStatusInvalid;
  }
  return statusFromAttribute(path);
}

std::string readPinningStatusOfCheckedItem(const std::string& path) {
  if (std::optional<std::string> status = readStatusAttribute(path)) {
    return std::move(*status);
  }
  return itemExists(path) ? kStatusUnpinned : kStatusInvalid;
}

std::optional<std::string> readPinningStatusOnVolume(const std::string& path,
                                                     const std::string& volumeRoot,
                                                     dev_t volumeDevice,
                                                     bool* throughLink) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return kStatusInvalid;
  }
  if (throughLink != nullptr) {
    *throughLink = S_ISLNK(st.st_mode);
  }
  if (!S_ISLNK(st.st_mode)) {
    if (st.st_dev != volumeDevice) {
      return std::nullopt;
    }
    return readStatusAttribute(path, LinkPolicy::kNoFollow).value_or(kStatusUnpinned);
  }
  // A link: the item it leads to, held open, must be on the volume, by its
  // device and by its path.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    return kStatusInvalid;
  }
  const std::string access = "/proc/thread-self/fd/" + std::to_string(fd);
  std::optional<std::string> status;
  char target[PATH_MAX];
  const ssize_t length = ::readlink(access.c_str(), target, sizeof target);
  if (::fstat(fd, &st) == 0 && st.st_dev == volumeDevice && length > 0 &&
      static_cast<size_t>(length) < sizeof target &&
      pathIsOnVolume(std::string_view(target, static_cast<size_t>(length)), volumeRoot)) {
    status = readStatusAttribute(access).value_or(kStatusUnpinned);
  }
  ::close(fd);
  return status;
}

std::string BrindleVaultFinderSync::getPinningStatusOfResolvedItem(const ResolvedItem& item) const {
  return statusFromAttribute(item.accessPath());
}

PinningError BrindleVaultFinderSync::pinningErrorForUnreachableItem(int error) {
  // Only an item that is not there is missing: nothing at the path, or a
  // path through a non-directory. Where the test itself fails (a filesystem
  // that went away answers ENOTCONN), the attribute cannot be set either,
  // and the error says so with the test's errno.
  if (error == ENOENT || error == ENOTDIR) {
    return PinningError{kPOSIXErrorDomain, ENOENT, "File does not exist"};
  }
  return PinningError{kPOSIXErrorDomain, error, "Failed to set extended attribute"};
}

std::optional<PinningError> BrindleVaultFinderSync::setPinningStatusForURL(
    const FileURL& url,
    const std::string& status) const {
  const std::string& path = url.path();
  if (struct stat st{}; ::stat(path.c_str(), &st) != 0) {
    return pinningErrorForUnreachableItem(errno);
  }
  return writeStatusAttribute(path, status);
}

std::optional<PinningError> BrindleVaultFinderSync::setPinningStatusOfResolvedItem(
    const ResolvedItem& item,
    const std::string& status) const {
  return writeStatusAttribute(item.accessPath(), status);
}

}  // namespace bv
