#include <string>
#include <utility>
#include <vector>

#include "extension/brindle_vault_finder_sync.h"
#include "status/pinning_states.h"

namespace bv {

void BrindleVaultFinderSync::requestBadgeIdentifierForURL(const FileURL& url) {
  requestBadgeIdentifiersForURLs({url});
}

void BrindleVaultFinderSync::requestBadgeIdentifiersForURLs(const std::vector<FileURL>& urls) {
  // An item lies on a volume when it is the root or continues it after a
  // "/": /Volumes/Data does not claim /Volumes/DataArchive/x. Items on no
  // volume get no badge and are not touched.
  std::vector<std::pair<std::string, std::string>> items;
  std::vector<const FileURL*> asked;
  items.reserve(urls.size());
  asked.reserve(urls.size());
  for (const FileURL& url : urls) {
    std::string root = volumeRootOf(url.path());
    if (root.empty()) {
      continue;
    }
    items.emplace_back(std::move(root), url.path());
    asked.push_back(&url);
  }
  if (items.empty()) {
    return;
  }
  const std::vector<ItemStatus> answers = readStatusesOnVolumes(items);
  FinderHost& host = defaultController();
  std::shared_ptr<URLSet> inProgress;
  for (size_t index = 0; index < answers.size(); ++index) {
    const FileURL& url = *asked[index];
    const ItemStatus& answer = answers[index];
    if (answer.answer == ItemAnswer::kUnknown) {
      rememberUnanswered(items[index].first, url);
      continue;
    }
    if (answer.answer == ItemAnswer::kOffVolume) {
      continue;
    }
    host.setBadgeIdentifier(answer.status, url);
    // The status first: the feed test takes the readers' lock, and most
    // items are not in progress. A link is left to no feed: the feed names
    // the item the link leads to, never the link.
    if (answer.status == kStatusInProgress &&
        (answer.throughLink || !pinFeedReportsChangesOf(url))) {
      if (!inProgress) {
        inProgress = inProgressFiles();
      }
      RecursiveMutexLock lock(inProgress->mutex());
      if (answer.throughLink) {
        MutexLock links(linksInProgressMu_);
        linksInProgress_.insert(url);
      }
      inProgress->items().insert(url);
    }
  }
}

}  // namespace bv
