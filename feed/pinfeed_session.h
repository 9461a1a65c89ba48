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
// reserveBadgeChange(), noteBadge() and takeItemsInProgress(). The places
// that reserveBadgeChange() hands out are given back wherever the queued
// change ends: on the main queue after it ran, or wherever the queue drops
// it. The count of places is an atomic, so neither side takes a lock unless
// the reader has to wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/file_url.h"
#include "platform/mutex.h"
#include "status/pinning_states.h"

namespace bv::pinfeed {

// At most this many badge changes of one reader wait on the main queue.
inline constexpr size_t kMaxQueuedBadgeChanges = 1024;

class PinfeedSession {
 private:
  struct Credit;

 public:
  // One queued change's place among the reader's bounded changes, given back
  // when the Place is destroyed. A copy holds a place of its own (taken
  // without waiting), so a change that is copied never gives one back twice;
  // a move passes the place on. Any thread.
  class Place {
   public:
    Place() = default;
    Place(const Place& other) : credit_(other.credit_) {
      if (credit_) {
        credit_->take();
      }
    }
    Place(Place&& other) noexcept = default;
    Place& operator=(const Place&) = delete;
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (credit_) {
        credit_->giveBack();
      }
    }

   private:
    friend class PinfeedSession;
    explicit Place(std::shared_ptr<Credit> credit) : credit_(std::move(credit)) {}

    std::shared_ptr<Credit> credit_;  // null for a place of no session
  };

  explicit PinfeedSession(size_t maxQueued = kMaxQueuedBadgeChanges)
      : credit_(std::make_shared<Credit>(maxQueued)) {}

  // Waits until fewer than the bound of this reader's changes are queued,
  // then counts one more, until the returned place (and every copy of it) is
  // destroyed; the queued closure holds it, so a change that ran or that the
  // queue dropped both give their place back.
  Place reserveBadgeChange() {
    credit_->reserve();
    return Place(credit_);
  }

  // Remembers the badge this feed last gave `item`: the items whose last one
  // is "in progress" are the ones the feed still owes a final badge.
  void noteBadge(const FileURL& item, std::string_view identifier) {
    if (identifier == kStatusInProgress) {
      inProgress_.insert(item);
    } else if (!inProgress_.empty()) {  // no hash of the path when nothing is in progress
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
  // The count of queued changes. It changes without a lock; the reader takes
  // mu only to wait at the bound. A reader about to wait counts itself in
  // `waiters` before it looks at the count again, and giveBack() looks at
  // `waiters` after it lowered the count (all sequentially consistent): so
  // either the giver sees the waiter and wakes it under mu, or the waiter
  // sees the lowered count and does not wait.
  struct Credit {
    explicit Credit(size_t max) : maxQueued(max) {}

    void reserve() {
      if (tryReserve()) {
        return;
      }
      MutexLock lock(mu);
      waiters.fetch_add(1);
      while (!tryReserve()) {
        cv.wait(mu);
      }
      waiters.fetch_sub(1);
    }
    // For copies of a place: counts one more without waiting.
    void take() { queued.fetch_add(1); }
    void giveBack() {
      queued.fetch_sub(1);
      if (waiters.load() != 0) {
        MutexLock lock(mu);
        cv.notify_one();
      }
    }
    bool tryReserve() {
      size_t now = queued.load();
      while (now < maxQueued) {
        if (queued.compare_exchange_weak(now, now + 1)) {
          return true;
        }
      }
      return false;
    }

    const size_t maxQueued;
    std::atomic<size_t> queued{0};
    std::atomic<int> waiters{0};  // changed under mu, read without it
    Mutex mu;                     // guards nothing but the wait
    std::condition_variable_any cv;
  };

  std::shared_ptr<Credit> credit_;          // shared with the places handed out
  std::unordered_set<FileURL> inProgress_;  // reader thread only
};

}  // namespace bv::pinfeed
