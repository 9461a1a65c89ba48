#include <fts.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "extension/brindle_vault_finder_sync.h"
#include "status/pinning_states.h"

namespace bv {
namespace {

constexpr size_t kBadgeBatchSize = 64;

// Hands `visit` every URL of the tree in the order allURLsInDirectoryTree
// lists them: the directory first, then pre-order, links not followed,
// hidden items included; unreadable items are logged and skipped.
template <typename Visit>
void walkDirectoryTree(const Log& log, const FileURL& directoryURL, const Visit& visit) {
  visit(FileURL(directoryURL));
  std::string root = directoryURL.path();
  char* roots[] = {root.data(), nullptr};
  // Physical: links are listed, never followed. No comparison: the order is
  // the filesystem's.
  FTS* fts = fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
  if (fts == nullptr) {
    const int error = errno;
    BV_LOG_DEFAULT(log, "⚠️ Unable to enumerate %@ while traversing directory tree: %{public}@",
                   directoryURL.path(), std::strerror(error));
    return;
  }
  while (FTSENT* entry = fts_read(fts)) {
    if (entry->fts_level == FTS_ROOTLEVEL) {
      // The directory itself leads the list already; only its errors count.
      if (entry->fts_info == FTS_DNR || entry->fts_info == FTS_ERR) {
        BV_LOG_DEFAULT(log,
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
        BV_LOG_DEFAULT(log,
                       "⚠️ Unable to enumerate %@ while traversing directory tree: %{public}@",
                       std::string(entry->fts_path), std::strerror(entry->fts_errno));
        if (entry->fts_info == FTS_NS) {
          visit(FileURL::fileURLWithPath(entry->fts_path));
        }
        break;
      case FTS_D:
        visit(FileURL::fileURLWithPath(entry->fts_path, /*isDirectory=*/true));
        break;
      default:
        visit(FileURL::fileURLWithPath(entry->fts_path));
        break;
    }
  }
  fts_close(fts);
}

}  // namespace

std::vector<FileURL> BrindleVaultFinderSync::allURLsInDirectoryTree(
    const std::optional<FileURL>& directoryURL) const {
  std::vector<FileURL> urls;
  if (directoryURL) {
    walkDirectoryTree(log(), *directoryURL,
                      [&urls](FileURL url) { urls.push_back(std::move(url)); });
  }
  return urls;
}

void BrindleVaultFinderSync::markDirectoryTreeBadges(const FileURL& directoryURL,
                                                     const std::string& status) {
  // The badge batches are made while walking: no list of the whole tree is
  // grown and cut up again.
  std::vector<std::vector<FileURL>> batches;
  size_t count = 0;
  walkDirectoryTree(log(), directoryURL, [&](FileURL url) {
    if (batches.empty() || batches.back().size() == kBadgeBatchSize) {
      batches.emplace_back().reserve(kBadgeBatchSize);
    }
    batches.back().push_back(std::move(url));
    ++count;
  });
  if (count == 0) {
    return;
  }
  BV_LOG_DEFAULT(log(), "📁 Marking %{public}lu item(s) as %{public}@ under %@", count, status,
                 directoryURL.path());
  const bool entering = status == kStatusPinned || status == kStatusParentPinned;
  const std::string badge = entering ? std::string(kStatusInProgress) : status;
  // Each batch enters or leaves inProgressFiles in the main-queue task that
  // sets its badges, after them, as a single item does: the monitor never
  // sees an item before its "in progress" badge is set, so the badge it
  // sets when it finishes the item (or removes, for an item that vanished
  // meanwhile) always comes after that one and is the one that stays. An
  // item already in the set (a badge request put it there) that a monitor
  // pass is finishing just then is out of the set for that pass: added
  // again here, it stays for the next pass.
  MainQueue& main = services_.dispatch->mainQueue();
  // The first batch makes room for the whole tree: one rehash rather than
  // one per doubling. Only that one: a reserve for what the set holds
  // shrinks a larger table to fit (libstdc++ rehashes to the size asked
  // for), and the next insertions grow it back, the whole set rehashed
  // twice every few batches.
  size_t reserve = entering ? count : 0;
  for (std::vector<FileURL>& batch : batches) {
    main.async([weakSelf = weak_from_this(), badge, entering, reserve,
                batch = std::move(batch)]() mutable {
      auto self = weakSelf.lock();
      if (!self) {
        return;
      }
      FinderHost& host = self->defaultController();
      for (const FileURL& url : batch) {
        host.setBadgeIdentifier(badge, url);
      }
      const std::shared_ptr<URLSet> inProgress = self->inProgressFiles();
      RecursiveMutexLock lock(inProgress->mutex());
      URLSet::Items& items = inProgress->items();
      if (entering) {
        if (reserve != 0) {
          items.reserve(items.size() + reserve);
        }
        // The batch is this task's own and done with: its URLs move in.
        items.insert(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      } else {
        for (const FileURL& url : batch) {
          items.erase(url);
        }
      }
    });
    reserve = 0;
  }
}

}  // namespace bv
