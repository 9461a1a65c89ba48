#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands/app_group.h"
#include "extension/brindle_vault_finder_sync.h"

namespace bv {
namespace {

// Writes `data` to `path` atomically: into a new file beside it, then renamed
// over it, so that the reader never sees part of it. Returns 0 or an errno.
int writeFileAtomically(const std::string& path, const std::string& data) {
  const size_t slash = path.rfind('/');
  std::string temp = path.substr(0, slash + 1) + ".tmp-XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  size_t written = 0;
  int error = 0;
  while (written < data.size()) {
    const ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (error == 0 && fsync(fd) != 0) {
    error = errno;
  }
  if (close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    unlink(temp.c_str());
  }
  return error;
}

}  // namespace

void BrindleVaultFinderSync::fastCopyToBrindleVault(const MenuItem* /*sender*/) {
  performActionWithHost("copy", "Fast Copy");
}

void BrindleVaultFinderSync::fastMoveToBrindleVault(const MenuItem* /*sender*/) {
  performActionWithHost("move", "Fast Move");
}

void BrindleVaultFinderSync::performActionWithHost(const std::string& host,
                                                   const std::string& actionName) {
  const std::optional<std::vector<FileURL>> selection = defaultController().selectedItemURLs();
  if (!selection || selection->empty()) {
    BV_LOG_DEFAULT(log(), "Action: '%{public}@' triggered but no items were selected.", actionName);
    return;
  }
  std::vector<std::string> items;
  items.reserve(selection->size());
  for (const FileURL& url : *selection) {
    items.push_back(url.path().empty() ? url.absoluteString() : url.path());
  }
  BV_LOG_DEBUG(log(), "Action: '%{public}@' triggered for item paths: %@", actionName, items);

  const std::optional<std::string> container =
      services_.container->containerPathForGroup(kAppGroupIdentifier);
  if (!container) {
    BV_LOG_DEFAULT(log(),
                   "Error: Could not access shared container. Check app group entitlements.");
    return;
  }
  const std::string filePath =
      *container + "/brindlevault_paths_" + services_.uuids->uuidString() + ".txt";

  // Each path in UTF-8 and a NUL after it, the last one included.
  std::string content;
  for (const std::string& item : items) {
    content += item;
    content += '\0';
  }
  if (const int error = writeFileAtomically(filePath, content); error != 0) {
    BV_LOG_DEFAULT(log(), "Error writing paths to temp file %@: %{public}@", filePath,
                   std::strerror(error));
    return;
  }
  BV_LOG_DEBUG(log(), "Successfully wrote %lu paths to temp file %@", items.size(), filePath);

  // The query value is a path; everything a query cannot carry literally, and
  // the separators "&", "=", "+" and "#", is percent-encoded.
  const std::string url =
      "brindlevaultfastcopy://" + host + "?pathfile=" + percentEncode(filePath, "/:@!$'()*,;");
  BV_LOG_DEBUG(log(), "Attempting to open custom URL via NSWorkspace: %@", url);
  if (services_.urlOpener->openURL(url)) {
    BV_LOG_DEBUG(log(), "Successfully requested main app to open custom URL via NSWorkspace.");
  } else {
    BV_LOG_DEFAULT(log(), "Error opening custom URL via NSWorkspace.");
    // Nobody was handed the path file, so nobody else will remove it.
    unlink(filePath.c_str());
  }
}

}  // namespace bv
