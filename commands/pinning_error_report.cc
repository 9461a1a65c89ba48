#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "commands/app_group.h"
#include "extension/brindle_vault_finder_sync.h"

namespace bv {
namespace {

constexpr char kPinningErrorFile[] = "pinning_errors";
constexpr char kPinningErrorNotification[] = "kesto.BrindleVault.pinning.error";

}  // namespace

void BrindleVaultFinderSync::notifyMainAppOfPinningErrors(const std::vector<std::string>& errors,
                                                          const std::string& pinning) {
  if (errors.empty()) {
    return;
  }
  const std::optional<std::string> container =
      services_.container->containerPathForGroup(kAppGroupIdentifier);
  if (!container) {
    BV_LOG_DEFAULT(log(), "⚠️ Unable to access shared container for pinning errors");
    return;
  }
  const std::string path = *container + "/" + kPinningErrorFile;
  const FileURL fileURL = FileURL::fileURLWithPath(path);

  const std::string header = "Error setting to " + pinning + ": ";
  std::string text;
  for (const std::string& entry : errors) {
    text += header;
    text += entry;
    text += '\n';
  }

  // A path the system cannot take at all is the case of a stream that cannot
  // even be made.
  if (path.size() >= PATH_MAX) {
    BV_LOG_DEFAULT(
        log(),
        "⚠️ Unable to create stream at %@ for pinning errors (resource unreachable): "
        "%{public}@",
        fileURL.absoluteString(), std::strerror(ENAMETOOLONG));
    return;
  }
  // Appended to, never truncated; created when missing, readable by the user
  // only, as the container is.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    BV_LOG_DEFAULT(log(), "⚠️ Failed opening pinning error stream: %{public}@",
                   std::strerror(error));
    return;
  }
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    const int error = n < 0 ? errno : 0;
    BV_LOG_DEFAULT(log(), "⚠️ Failed appending pinning error file: %{public}@",
                   error != 0 ? std::strerror(error) : "unknown error");
    break;
  }
  close(fd);
  services_.notifications->postNotification({kPinningErrorNotification, ""},
                                            /*deliverImmediately=*/true);
}

}  // namespace bv
