#include "extension/brindle_vault_finder_sync.h"
#include "volumes/volume_identification.h"

namespace bv {

void BrindleVaultFinderSync::updateMonitoredDirectories() {
  monitoredDirectories_.clear();
  setBrindleVaultVolumePaths({});

  // 3. The root directory is always observed.
  const FileURL root = FileURL::fileURLWithPath("/", /*isDirectory=*/true);
  monitoredDirectories_.insert(root);
  BV_LOG_DEBUG(log(), "updateMonitoredDirectories: Added root directory for monitoring: %{public}@",
               root.path());

  // 4-7. Every mounted volume, hidden ones included, in mount order.
  const std::vector<MountEntry> volumes = services_.mountTable->mountedVolumes();
  BV_LOG_DEBUG(log(), "updateMonitoredDirectories: Found %{public}lu total mounted volumes",
               volumes.size());
  BV_LOG_DEBUG(log(),
               "updateMonitoredDirectories: Scanning for Brindle Vault volumes to monitor...");
  // Decided from the table alone: a hung filesystem elsewhere must not stall
  // the rescan (see isBrindleVaultMountPoint).
  for (size_t index = 0; index < volumes.size(); ++index) {
    const FileURL volumeURL =
        FileURL::fileURLWithPath(volumes[index].mountPoint, /*isDirectory=*/true);
    if (isBrindleVaultMountPoint(volumes, index)) {
      monitoredDirectories_.insert(volumeURL);
      brindleVaultVolumePaths_.insert(volumeURL.path());
      BV_LOG_DEBUG(log(),
                   "updateMonitoredDirectories: ✓ Added Brindle Vault volume for monitoring: "
                   "%{public}@",
                   volumeURL.path());
      startPinfeedReaderForVolume(volumeURL);
    } else {
      BV_LOG_DEBUG(log(),
                   "updateMonitoredDirectories: ✗ Skipping non-Brindle Vault volume at %{public}@",
                   volumeURL.path());
    }
  }

  // 8-10. Hand the host a new set, even an unchanged one.
  FinderHost& controller = defaultController();
  if (!monitoredDirectories_.empty()) {
    controller.setDirectoryURLs(monitoredDirectories_);
    if (log().isEnabled(LogLevel::kDebug)) {
      std::vector<std::string> paths;
      for (const FileURL& url : monitoredDirectories_) {
        paths.push_back(url.path().empty() ? url.absoluteString() : url.path());
      }
      BV_LOG_DEBUG(log(),
                   "updateMonitoredDirectories: Successfully set monitoring for %{public}lu "
                   "directories: %{public}@. (Bundle: %{public}@)",
                   monitoredDirectories_.size(), paths, services_.bundle->bundleIdentifier());
    }
  } else {
    controller.setDirectoryURLs({});
    BV_LOG_DEFAULT(log(),
                   "updateMonitoredDirectories: No directories could be identified for "
                   "monitoring, using empty set. (Bundle: %{public}@)",
                   services_.bundle->bundleIdentifier());
  }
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
