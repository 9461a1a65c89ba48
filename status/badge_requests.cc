#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "extension/brindle_vault_finder_sync.h"
#include "status/pinning_states.h"

namespace bv {

// A badge request begun: the URLs, those on a volume and their items, and
// the read handed to the workers.
struct BrindleVaultFinderSync::PendingBadges final : FinderSync::BadgeRequest {
  std::vector<std::pair<std::string, std::string>> items;
  std::vector<const FileURL*> asked;  // into urls, which no one changes
  StatusRead read;
};

void BrindleVaultFinderSync::requestBadgeIdentifierForURL(const FileURL& url) {
  requestBadgeIdentifiersForURLs({url});
}

void BrindleVaultFinderSync::requestBadgeIdentifiersForURLs(const std::vector<FileURL>& urls) {
  finishBadgeRequest(beginBadgeRequest(urls));
}

std::unique_ptr<FinderSync::BadgeRequest> BrindleVaultFinderSync::beginBadgeRequest(
    std::vector<FileURL> urls) {
  auto request = std::make_unique<PendingBadges>();
  request->urls = std::move(urls);
  // An item lies on a volume when it is the root or continues it after a
  // "/": /Volumes/Data does not claim /Volumes/DataArchive/x. Items on no
  // volume get no badge and are not touched.
  request->items.reserve(request->urls.size());
  request->asked.reserve(request->urls.size());
  for (const FileURL& url : request->urls) {
    std::string root = volumeRootOf(url.path());
    if (root.empty()) {
      continue;
    }
    request->items.emplace_back(std::move(root), url.path());
    request->asked.push_back(&url);
  }
  if (!request->items.empty()) {
    request->read = startReadingStatuses(request->items);
  }
  return request;
}

void BrindleVaultFinderSync::finishBadgeRequest(std::unique_ptr<BadgeRequest> request) {
  auto* pending = dynamic_cast<PendingBadges*>(request.get());
  if (pending == nullptr) {
    FinderSync::finishBadgeRequest(std::move(request));  // not begun here
    return;
  }
  if (pending->items.empty()) {
    return;
  }
  applyBadgeAnswers(pending->asked, pending->items,
                    finishReadingStatuses(std::move(pending->read)));
}

void BrindleVaultFinderSync::applyBadgeAnswers(
    const std::vector<const FileURL*>& asked,
    const std::vector<std::pair<std::string, std::string>>& items,
    const std::vector<ItemStatus>& answers) {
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
