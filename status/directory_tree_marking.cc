#include <fts.h>

#include <cerrno>
#include <cstring>

#include "extension/brindle_vault_finder_sync.h"
#include "status/pinning_states.h"

namespace bv {
namespace {

constexpr size_t kBadgeBatchSize = 64;

}  // namespace

std::vector<FileURL> BrindleVaultFinderSync::allURLsInDirectoryTree(
    const std::optional<FileURL>& directoryURL) const {
  std::vector<FileURL> urls;
  if (!directoryURL) {
    return urls;
  }
  urls.push_back(*directoryURL);
  std::string root = directoryURL->path();
  char* roots[] = {root.data(), nullptr};
  // Physical: links are listed, never followed. No comparison: the order is
  // the filesystem's.
  FTS* fts = fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
  if (fts == nullptr) {
    const int error = errno;
    BV_LOG_DEFAULT(log(),
                   "⚠️ Unable to enumerate %@ while traversing directory tree: %{public}@",
                   directoryURL->path(), std::strerror(error));
    return urls;
  }
  while (FTSENT* entry = fts_read(fts)) {
    if (entry->fts_level == FTS_ROOTLEVEL) {
      // The directory itself leads the list already; only its errors count.
      if (entry->fts_info == FTS_DNR || entry->fts_info == FTS_ERR) {
        BV_LOG_DEFAULT(log(),
                       "⚠️ Unable to enumerate %@ while traversing directory tree: %{public}@",
                       std::string(entry->fts_path), std::strerror(entry->fts_errno));
      }
      continue;
    }
    switch (entry->fts_info) {
      case FTS_DP:
        break;  // a directory again, after its contents
      case FTS_DNR:
      case FTS_ERR:
      case FTS_NS:
        // Listed already (as FTS_D) or not listable; the walk goes on.
        BV_LOG_DEFAULT(log(),
                       "⚠️ Unable to enumerate %@ while traversing directory tree: %{public}@",
                       std::string(entry->fts_path), std::strerror(entry->fts_errno));
        if (entry->fts_info == FTS_NS) {
          urls.push_back(FileURL::fileURLWithPath(entry->fts_path));
        }
        break;
      case FTS_D:
        urls.push_back(FileURL::fileURLWithPath(entry->fts_path, /*isDirectory=*/true));
        break;
      default:
        urls.push_back(FileURL::fileURLWithPath(entry->fts_path));
        break;
    }
  }
  fts_close(fts);
  return urls;
}

void BrindleVaultFinderSync::markDirectoryTreeBadges(const FileURL& directoryURL,
                                                     const std::string& status) {
  std::vector<FileURL> urls = allURLsInDirectoryTree(directoryURL);
  if (urls.empty()) {
    return;
  }
  BV_LOG_DEFAULT(log(), "📁 Marking %{public}lu item(s) as %{public}@ under %@", urls.size(), status,
                 directoryURL.path());
  std::string badge;
  const std::shared_ptr<URLSet> inProgress = inProgressFiles();
  if (status == kStatusPinned || status == kStatusParentPinned) {
    RecursiveMutexLock lock(inProgress->mutex());
    // One rehash for the whole tree rather than one per doubling.
    URLSet::Items& items = inProgress->items();
    items.reserve(items.size() + urls.size());
    items.insert(urls.begin(), urls.end());
    badge = kStatusInProgress;
  } else {
    RecursiveMutexLock lock(inProgress->mutex());
    for (const FileURL& url : urls) {
      inProgress->items().erase(url);
    }
    badge = status;
  }
  MainQueue& main = services_.dispatch->mainQueue();
  for (size_t start = 0; start < urls.size(); start += kBadgeBatchSize) {
    const size_t end = std::min(urls.size(), start + kBadgeBatchSize);
    std::vector<FileURL> batch(
        std::make_move_iterator(urls.begin() + static_cast<ptrdiff_t>(start)),
        std::make_move_iterator(urls.begin() + static_cast<ptrdiff_t>(end)));
    main.async([weakSelf = weak_from_this(), badge, batch = std::move(batch)] {
      if (auto self = weakSelf.lock()) {
        FinderHost& host = self->defaultController();
        for (const FileURL& url : batch) {
          host.setBadgeIdentifier(badge, url);
        }
      }
    });
  }
}

}  // namespace bv
