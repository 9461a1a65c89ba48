// What one pin feed reader keeps while its feed runs, besides its buffers: the
// badge changes it has gathered and not yet handed over, the outbox where
// handed-over changes wait for the main-queue task that runs them, the count
// of changes gathered or waiting, and the items it last reported
// "in progress". A session serves one feed, so every change it holds is of
// items of that feed's volume.
//
// A reader gathers the changes of the frames of one read (of a few, while
// more of the feed is already waiting) and hands them over to the main queue
// in frame order, as one task: a task per frame would cost
// a closure, a lock and a wake-up each, many times what reading the frame
// costs. Changes handed over while the reader's task still waits on the main
// queue join that task (the outbox), so the main queue wakes at most once
// for each of the reader's tasks it runs, however many reads come between.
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
// to wait. The outbox is shared by the reader and the task it queued; its
// lock guards the changes waiting there and is held only to move or append
// them (an append moves a hand-over's frames, copying none).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "feed/pinfeed_format.h"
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

    // Takes over the places of `other`, which come from the same session
    // or from none.
    void absorb(Places&& other) {
      if (!credit_) {
        credit_ = std::move(other.credit_);
      }
      count_ += std::exchange(other.count_, 0);
    }

   private:
    friend class PinfeedSession;
    Places(std::shared_ptr<Credit> credit, size_t count)
        : credit_(std::move(credit)), count_(count) {}

    std::shared_ptr<Credit> credit_;  // null for the places of no session
    size_t count_ = 0;
  };

  // Changes to queue on the main queue as one task, in the order gathered,
  // with their places. Each change is kept as the feed sends it, a frame:
  // its 16-bit big-endian lengths, its name (relative to the volume) and its
  // identifier, so that the reader copies a frame it read once, whole, and
  // allocates nothing per change that another thread frees; the URLs and
  // identifiers are made where the changes run. The frames of one hand-over
  // lie back to back in one string, and batches joined later keep their
  // strings (a join copies no frame again).
  struct Batch {
    bool empty() const { return count == 0; }
    // Adds the change of `name` and `identifier`, both as a frame may carry
    // them (within its 8,192-byte limit, as every name and identifier
    // the reader takes from a frame is).
    void add(std::string_view name, std::string_view identifier) {
      std::string& bytes = last();
      appendBigEndian16(bytes, static_cast<uint16_t>(2 + name.size() + identifier.size()));
      appendBigEndian16(bytes, static_cast<uint16_t>(name.size()));
      bytes += name;
      bytes += identifier;
      ++count;
    }
    // Adds the change `frame` carries: a whole, checked data frame whose
    // status is the change's identifier.
    void addFrame(std::string_view frame) { addFrames(frame, 1); }
    // The same for `frames` changes, whose frames lie back to back in `bytes`.
    void addFrames(std::string_view bytes, size_t frames) {
      last() += bytes;
      count += frames;
    }
    // Room for `size` more bytes of frames in the string being filled.
    void reserve(size_t size) { last().reserve(last().size() + size); }
    // Adds the changes of `later` after these, with their places.
    void append(Batch&& later) {
      if (chunks.empty()) {
        chunks.swap(later.chunks);
      } else {
        chunks.reserve(chunks.size() + later.chunks.size());
        for (std::string& chunk : later.chunks) {
          chunks.push_back(std::move(chunk));
        }
        later.chunks.clear();
      }
      count += std::exchange(later.count, 0);
      places.absorb(std::move(later.places));
    }
    // Calls `visit(name, identifier)` for every change, in order.
    template <typename Visit>
    void forEach(const Visit& visit) const {
      for (const std::string& chunk : chunks) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.data());
        const std::string_view all(chunk);
        for (size_t at = 0; at + 4 <= all.size();) {
          const size_t length = readBigEndian16(bytes + at);
          const size_t nameLength = readBigEndian16(bytes + at + 2);
          visit(all.substr(at + 4, nameLength),
                all.substr(at + 4 + nameLength, length - 2 - nameLength));
          at += 2 + length;
        }
      }
    }

    std::vector<std::string> chunks;  // frames, back to back
    size_t count = 0;                 // of changes, over every chunk
    Places places;

   private:
    std::string& last() {
      if (chunks.empty()) {
        chunks.emplace_back();
      }
      return chunks.back();
    }
  };

  // The changes handed over and not yet taken by the main-queue task that
  // runs them; shared by the reader and that task. Any thread.
  class Outbox {
   public:
    // Adds `batch` after the changes already waiting. True when no task is
    // queued for them: the caller then queues one, which holds a Claim.
    bool post(Batch batch) {
      MutexLock lock(mu_);
      waiting_.append(std::move(batch));
      return !std::exchange(taskQueued_, true);
    }
    // Every waiting change, in order; the next post() asks for a new task.
    Batch take() {
      MutexLock lock(mu_);
      Batch taken;
      taken.append(std::move(waiting_));
      taskQueued_ = false;
      return taken;
    }

   private:
    Mutex mu_;
    Batch waiting_ GUARDED_BY(mu_);
    bool taskQueued_ GUARDED_BY(mu_) = false;
  };

  // Held by the task queued for an outbox. The task takes the changes when
  // it runs; a task destroyed without running (a queue that drops its
  // tasks) takes and drops them then, so that their places come back and
  // the reader's next hand-over queues a task again. Any thread; take() at
  // most once.
  class Claim {
   public:
    explicit Claim(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
      if (outbox_) {
        outbox_->take();
      }
    }
    Batch take() { return std::exchange(outbox_, nullptr)->take(); }

   private:
    std::shared_ptr<Outbox> outbox_;
  };

  explicit PinfeedSession(size_t maxQueued = kMaxQueuedBadgeChanges)
      : credit_(std::make_shared<Credit>(maxQueued)), outbox_(std::make_shared<Outbox>()) {}
  PinfeedSession(const PinfeedSession&) = delete;
  PinfeedSession& operator=(const PinfeedSession&) = delete;
  ~PinfeedSession() {
    if (spare_ > 0) {
      credit_->giveBack(spare_);
    }
  }

  // Takes a place for one more change without waiting; false when the
  // reader's changes, gathered and queued, are at the bound. The caller then
  // hands over what it gathered (handOver()) before it waits for a place
  // (reserveBadgeChange()), or else it would wait for changes that only it
  // can queue.
  bool tryReserveBadgeChange() {
    if (spare_ == 0) {
      spare_ = credit_->tryReserve(kPlacesPerReservation);
      if (spare_ == 0) {
        return false;
      }
    }
    --spare_;
    return true;
  }
  // Waits until the reader's changes are below the bound, then takes a
  // place for one more.
  void reserveBadgeChange() {
    if (spare_ == 0) {
      spare_ = credit_->reserve(kPlacesPerReservation);
    }
    --spare_;
  }
  // Sizes the next batch for the changes of `bytes` unread feed bytes, so
  // that a read's batch grows at most once or twice, and a batch of a few
  // changes keeps little memory. Nothing when changes are already gathered.
  void expectBytes(size_t bytes) {
    if (gathered_.empty() && runCount_ == 0) {
      gathered_.reserve(bytes);
    }
  }
  // Adds a change whose place was taken to the batch being gathered.
  void gather(std::string_view name, std::string_view identifier) {
    copyFrames();
    gathered_.add(name, identifier);
  }
  // The same for the change a whole, checked data frame carries, its status
  // being the identifier. The frame is not copied yet: frames that follow
  // one another in the reader's buffer are copied together, by
  // copyFrames(), which the reader calls before its buffer changes; until
  // then the frames must stay where they are.
  void gatherFrame(std::string_view frame) {
    if (run_.empty() || run_.data() + run_.size() != frame.data()) {
      copyFrames();
      run_ = frame;
    } else {
      run_ = std::string_view(run_.data(), run_.size() + frame.size());
    }
    ++runCount_;
  }
  // Copies the frames gatherFrame() left in the reader's buffer into the
  // batch being gathered.
  void copyFrames() {
    if (runCount_ != 0) {
      gathered_.addFrames(run_, runCount_);
      run_ = {};
      runCount_ = 0;
    }
  }
  // The changes gathered and not yet handed over.
  size_t gatheredCount() const { return gathered_.count + runCount_; }
  // Hands the changes gathered since the last call over to the outbox. True
  // when the caller must queue a task for them, holding a Claim of outbox().
  // Nothing, and false, when nothing was gathered.
  bool handOver() {
    copyFrames();
    if (gathered_.empty()) {
      return false;
    }
    return outbox_->post(takeBatch());
  }
  const std::shared_ptr<Outbox>& outbox() const { return outbox_; }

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
  // The changes gathered since the last call, holding their places until
  // the batch (and every copy of it) is destroyed: after the main queue ran
  // them, or with the claim of a task the queue dropped. Empty when nothing
  // was gathered.
  Batch takeBatch() {
    const size_t count = std::exchange(gathered_.count, 0);
    return Batch{std::exchange(gathered_.chunks, {}), count, Places(credit_, count)};
  }

  // The count of queued changes. It changes without a lock; the reader takes
  // mu only to wait at the bound. A reader about to wait counts itself in
  // `waiters` before it looks at the count again, and giveBack() looks at
  // `waiters` after it lowered the count (all sequentially consistent): so
  // either the giver sees the waiter and wakes it under mu, or the waiter
  // sees the lowered count and does not wait.
  struct Credit {
    explicit Credit(size_t max) : maxQueued(max) {}

    // Waits until a place is free, then takes up to `most`; returns how
    // many it took.
    size_t reserve(size_t most) {
      size_t taken = tryReserve(most);
      if (taken > 0) {
        return taken;
      }
      MutexLock lock(mu);
      waiters.fetch_add(1);
      while ((taken = tryReserve(most)) == 0) {
        cv.wait(mu);
      }
      waiters.fetch_sub(1);
      return taken;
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
    // Takes up to `most` of the free places without waiting; returns how
    // many it took (0 at the bound).
    size_t tryReserve(size_t most) {
      size_t now = queued.load();
      while (now < maxQueued) {
        const size_t taken = std::min(most, maxQueued - now);
        if (queued.compare_exchange_weak(now, now + taken)) {
          return taken;
        }
      }
      return 0;
    }

    const size_t maxQueued;
    std::atomic<size_t> queued{0};
    std::atomic<int> waiters{0};  // changed under mu, read without it
    Mutex mu;                     // guards nothing but the wait
    std::condition_variable_any cv;
  };

  // The places a reader takes from the count at once and then hands out to
  // its changes one by one: an atomic read-modify-write per change, on a
  // count the main queue also changes, cost the reader more than reading and
  // cutting the frame did. The spare ones still count against the bound, so
  // gathered, queued and spare stay within it, and a reader at the bound has
  // none spare.
  static constexpr size_t kPlacesPerReservation = 64;

  std::shared_ptr<Credit> credit_;          // shared with the places handed out
  size_t spare_ = 0;                        // reader thread only; taken, not yet handed out
  std::shared_ptr<Outbox> outbox_;          // shared with the task queued for it
  Batch gathered_;                          // reader thread only; each change holds a place
  std::string_view run_;                    // reader thread only; frames not yet copied
  size_t runCount_ = 0;                     // reader thread only; the changes of run_
  std::unordered_set<FileURL> inProgress_;  // reader thread only
};

}  // namespace bv::pinfeed
