#include "extension/brindle_vault_finder_sync.h"

namespace bv {

void BrindleVaultFinderSync::updateMonitoredDirectories() {
  monitoredDirectories_.clear();
  setBrindleVaultVolumePaths({});

  const FileURL root = FileURL::fileURLWithPath("/", /*isDirectory=*/true);
  monitoredDirectories_.insert(root);
  BV_LOG_DEBUG(log(), "updateMonitoredDirectories: Added root directory for monitoring: %{public}@",
               root.path());

  FinderHost& controller = defaultController();
  std::vector<std::string> paths;
  if (log().isEnabled(LogLevel::kDebug)) {
    for (const FileURL& url : monitoredDirectories_) {
      paths.push_back(url.path().empty() ? url.absoluteString() : url.path());
    }
  }
  controller.setDirectoryURLs(monitoredDirectories_);
  BV_LOG_DEBUG(log(),
               "updateMonitoredDirectories: Successfully set monitoring for %{public}lu "
               "directories: %{public}@. (Bundle: %{public}@)",
               monitoredDirectories_.size(), paths, services_.bundle->bundleIdentifier());
}

void BrindleVaultFinderSync::volumeMountedFromApp(const Notification& notification) {
  BV_LOG_DEBUG(log(),
               "volumeMountedFromApp: ✓ Received custom distributed notification from GUI: "
               "%{public}@",
               notification.name);
  updateMonitoredDirectories();
}

void BrindleVaultFinderSync::volumeUnmountedFromApp(const Notification& notification) {
  BV_LOG_DEBUG(log(),
               "volumeUnmountedFromApp: ✓ Received custom distributed notification from GUI: "
               "%{public}@",
               notification.name);
  updateMonitoredDirectories();
}

void BrindleVaultFinderSync::beginObservingDirectoryAtURL(const FileURL& url) {
  BV_LOG_DEFAULT(log(), "Beginning to observe directory: %{public}@", url.path());
}

void BrindleVaultFinderSync::endObservingDirectoryAtURL(const FileURL& url) {
  BV_LOG_DEFAULT(log(), "Ending observation of directory: %{public}@", url.path());
}

}  // namespace bv
