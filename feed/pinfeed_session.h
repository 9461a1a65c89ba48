// What one pin feed reader keeps while its feed runs, besides its buffers: the
// badge changes it has queued on the main queue and not yet seen run, and the
// items it last reported "in progress".
//
// The queued changes are bounded. A reader that has kMaxQueuedBadgeChanges
// changes waiting on the main queue waits before it queues another, so it
// stops reading; a feed that runs ahead of the host then fills the
// filesystem's own queue, which drops events and says so with the overflow
// marker, instead of the host's memory.
//
// Threading: a session belongs to its reader thread, which alone calls
// reserveBadgeChange(), noteBadge() and takeItemsInProgress(). The tokens that
// reserveBadgeChange() hands out are released wherever the queued change ends:
// on the main queue after it ran, or wherever the queue drops it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/file_url.h"
#include "platform/mutex.h"
#include "status/pinning_states.h"

namespace bv::pinfeed {

// At most this many badge changes of one reader wait on the main queue.
inline constexpr size_t kMaxQueuedBadgeChanges = 1024;

class PinfeedSession {
 public:
  explicit PinfeedSession(size_t maxQueued = kMaxQueuedBadgeChanges)
      : credit_(std::make_shared<Credit>(maxQueued)) {}

  // Waits until fewer than the bound of this reader's changes are queued,
  // then counts one more. The change is counted until the last copy of the
  // returned token is destroyed; the queued closure holds it, so a change
  // that ran or that the queue dropped both give their place back.
  std::shared_ptr<void> reserveBadgeChange() {
    std::shared_ptr<Credit> credit = credit_;
    {
      MutexLock lock(credit->mu);
      credit->cv.wait(credit->mu, [&]() NO_THREAD_SAFETY_ANALYSIS {
        return credit->queued < credit->maxQueued;
      });
      ++credit->queued;
    }
    return std::shared_ptr<void>(nullptr, [credit = std::move(credit)](void*) {
      {
        MutexLock lock(credit->mu);
        --credit->queued;
      }
      credit->cv.notify_one();
    });
  }

  // Remembers the badge this feed last gave `item`: the items whose last one
  // is "in progress" are the ones the feed still owes a final badge.
  void noteBadge(const FileURL& item, const std::string& identifier) {
    if (identifier == kStatusInProgress) {
      inProgress_.insert(item);
    } else {
      inProgress_.erase(item);
    }
  }

  // The items whose last badge from this feed is "in progress"; called once
  // the feed has ended, to hand them to the monitor.
  std::vector<FileURL> takeItemsInProgress() {
    std::vector<FileURL> items(inProgress_.begin(), inProgress_.end());
    inProgress_.clear();
    return items;
  }

 private:
  struct Credit {
    explicit Credit(size_t max) : maxQueued(max) {}
    const size_t maxQueued;
    Mutex mu;
    std::condition_variable_any cv;
    size_t queued GUARDED_BY(mu) = 0;
  };

  std::shared_ptr<Credit> credit_;          // shared with the tokens handed out
  std::unordered_set<FileURL> inProgress_;  // reader thread only
};

}  // namespace bv::pinfeed
