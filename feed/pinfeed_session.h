// What one pin feed reader keeps while its feed runs, besides its buffers: the
// badge changes it has gathered and not yet queued, the ones it has queued on
// the main queue and not yet seen run, and the items it last reported
// "in progress".
//
// A reader gathers the changes of the frames of one read and queues them on
// the main queue as one task, in frame order: a task per frame would cost a
// closure, a lock and a wake-up each, many times what reading the frame
// costs.
//
// The changes are bounded. Each change gathered holds a place among
// kMaxQueuedBadgeChanges; a reader with no place left queues what it has
// gathered and waits for the main queue to run some, so it stops reading; a
// feed that runs ahead of the host then fills the filesystem's own queue,
// which drops events and says so with the overflow marker, instead of the
// host's memory.
//
// Threading: a session belongs to its reader thread, which alone calls its
// methods. The places a batch holds are given back wherever the batch ends:
// on the main queue after it ran, or wherever the queue drops it. The count
// of places is an atomic, so neither side takes a lock unless the reader has
// to wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/file_url.h"
#include "platform/mutex.h"
#include "status/pinning_states.h"

namespace bv::pinfeed {

// At most this many badge changes of one reader are gathered or wait on the
// main queue.
inline constexpr size_t kMaxQueuedBadgeChanges = 1024;

class PinfeedSession {
 private:
  struct Credit;

 public:
  // The places of some changes among the reader's bounded changes, given
  // back when the Places is destroyed. A copy holds places of its own (taken
  // without waiting), so changes that are copied never give theirs back
  // twice; a move passes them on. Any thread.
  class Places {
   public:
    Places() = default;
    Places(const Places& other) : credit_(other.credit_), count_(other.count_) {
      if (credit_) {
        credit_->take(count_);
      }
    }
    Places(Places&& other) noexcept
        : credit_(std::move(other.credit_)), count_(std::exchange(other.count_, 0)) {}
    Places& operator=(const Places&) = delete;
    Places& operator=(Places&&) = delete;
    ~Places() {
      if (credit_ && count_ > 0) {
        credit_->giveBack(count_);
      }
    }

   private:
    friend class PinfeedSession;
    Places(std::shared_ptr<Credit> credit, size_t count)
        : credit_(std::move(credit)), count_(count) {}

    std::shared_ptr<Credit> credit_;  // null for the places of no session
    size_t count_ = 0;
  };

  // Changes to queue on the main queue as one task, in the order gathered,
  // with their places. Each change's name (relative to the volume) and
  // identifier lie back to back in one string: the URLs and identifiers are
  // made where the changes run, so that the reader allocates nothing per
  // change that another thread frees.
  struct Batch {
    struct Change {
      size_t nameEnd;        // in `bytes`; the name starts where the previous change ended
      size_t identifierEnd;  // the identifier starts where the name ended
    };

    bool empty() const { return changes.empty(); }
    void add(std::string_view name, std::string_view identifier) {
      bytes += name;
      const size_t nameEnd = bytes.size();
      bytes += identifier;
      changes.push_back(Change{nameEnd, bytes.size()});
    }
    // Calls `visit(name, identifier)` for every change, in order.
    template <typename Visit>
    void forEach(const Visit& visit) const {
      const std::string_view all(bytes);
      size_t start = 0;
      for (const Change& change : changes) {
        visit(all.substr(start, change.nameEnd - start),
              all.substr(change.nameEnd, change.identifierEnd - change.nameEnd));
        start = change.identifierEnd;
      }
    }

    std::string bytes;
    std::vector<Change> changes;
    Places places;
  };

  explicit PinfeedSession(size_t maxQueued = kMaxQueuedBadgeChanges)
      : credit_(std::make_shared<Credit>(maxQueued)) {}

  // Takes a place for one more change without waiting; false when the
  // reader's changes, gathered and queued, are at the bound. The caller then
  // queues what it gathered (takeBatch()) before it waits for a place
  // (reserveBadgeChange()), or else it would wait for changes that only it
  // can queue.
  bool tryReserveBadgeChange() { return credit_->tryReserve(); }
  // Waits until the reader's changes are below the bound, then takes a
  // place for one more.
  void reserveBadgeChange() { credit_->reserve(); }
  // Sizes the next batch for the changes of `bytes` unread feed bytes, so
  // that a read's batch grows at most once or twice, and a batch of a few
  // changes keeps little memory: a reader at its bound may hold a thousand
  // such batches. Nothing when changes are already gathered.
  void expectBytes(size_t bytes) {
    if (gathered_.empty()) {
      gathered_.bytes.reserve(bytes);
      gathered_.changes.reserve(bytes / kSmallFrameBytes + 1);
    }
  }
  // Adds a change whose place was taken to the batch being gathered.
  void gather(std::string_view name, std::string_view identifier) {
    gathered_.add(name, identifier);
  }
  // The changes gathered since the last call, holding their places until
  // the batch (and every copy of it) is destroyed; the queued task holds
  // it, so changes that ran or that the queue dropped both give their
  // places back. Empty when nothing was gathered.
  Batch takeBatch() {
    const size_t count = gathered_.changes.size();
    return Batch{std::exchange(gathered_.bytes, {}), std::exchange(gathered_.changes, {}),
                 Places(credit_, count)};
  }

  // Remembers the badge this feed last gave the item `name` of `volume`: the
  // items whose last one is "in progress" are the ones the feed still owes a
  // final badge.
  void noteBadge(const FileURL& volume, std::string_view name, std::string_view identifier) {
    if (identifier == kStatusInProgress) {
      inProgress_.insert(volume.appendingPathComponent(name));
    } else if (!inProgress_.empty()) {  // no URL and no hash when nothing is in progress
      inProgress_.erase(volume.appendingPathComponent(name));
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
    // For copies of places: counts them again without waiting.
    void take(size_t count) { queued.fetch_add(count); }
    void giveBack(size_t count) {
      queued.fetch_sub(count);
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

  // A frame of a short name and state: the batch reserves room for a change
  // per this many bytes read, and grows past it for shorter frames.
  static constexpr size_t kSmallFrameBytes = 32;

  std::shared_ptr<Credit> credit_;          // shared with the places handed out
  Batch gathered_;                          // reader thread only; each change holds a place
  std::unordered_set<FileURL> inProgress_;  // reader thread only
};

}  // namespace bv::pinfeed
