#include "extension/brindle_vault_finder_sync.h"
#include "status/pinning_states.h"

namespace bv {

void BrindleVaultFinderSync::requestBadgeIdentifierForURL(const FileURL& url) {
  const std::string& path = url.path();
  for (const std::string& root : brindleVaultVolumePaths_) {
    // An item lies on a volume when it is the root or continues it after a
    // "/": /Volumes/Data does not claim /Volumes/DataArchive/x.
    if (!pathIsOnVolume(path, root)) {
      continue;
    }
    const std::string status = getPinningStatusForURL(url);
    defaultController().setBadgeIdentifier(status, url);
    // The status first: the feed test takes the readers' lock, and most
    // items are not in progress.
    if (status == kStatusInProgress && !pinFeedReportsChangesOf(url)) {
      std::shared_ptr<URLSet> inProgress = inProgressFiles();
      RecursiveMutexLock lock(inProgress->mutex());
      inProgress->items().insert(url);
    }
    return;
  }
}

}  // namespace bv
