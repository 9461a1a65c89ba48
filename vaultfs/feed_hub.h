// The pin feed's subscribers.
//
// Every open of the feed file is a subscriber with its own bounded queue of
// records (data frames and overflow markers). Status events are published to
// every subscriber. A read takes whole records from the front of the queue;
// it only cuts a record when the reader's buffer cannot hold even the first
// one, or while the split fault asks for it. A read that finds the queue empty
// is parked: the request is kept, no worker thread waits for it, and it is
// answered by whoever queues the next record, ends the feed, or interrupts it.
//
// Overflow: when a queue holds its limit of records, or the next frame would
// take its queued bytes past the byte bound, that event is dropped and the
// overflow marker queued in its place (on top of either bound); events stay
// dropped until the reader has taken the marker.
//
// Subscribers are capped: an open past the cap is refused (kRefusedError), so
// that readers that never read cannot make the queues grow without bound.
// When a subscriber goes, its queue is freed; once the queues freed add up to
// kTrimBytes, the allocator is asked to hand free memory back to the system
// (glibc keeps freed heap memory otherwise, see releaseMemory()).
//
// Threading: every member may be called from any thread. One lock guards all
// subscribers; replies and poll notifications are sent after it is released.
// Lock order (libfuse's own locks included): request lock, then this hub's
// lock, then libfuse's session lock.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "feed/pinfeed_format.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "vaultfs/fuse_api.h"

namespace bv::vaultfs {

class FeedHub {
 public:
  // What an open past the subscriber cap is answered with: the table of open
  // feeds is full, whichever process opens.
  static constexpr int kRefusedError = ENFILE;
  // The least byte bound: any frame fits into an empty queue.
  static constexpr size_t kMinQueueBytes = pinfeed::kMaxFrameLength + 2;
  static constexpr size_t kDefaultQueueBytes = 256 * 1024;
  static constexpr size_t kDefaultMaxSubscribers = 64;
  // Queued bytes freed since the last trim that make the next one worth it.
  static constexpr size_t kTrimBytes = 1024 * 1024;

  // At most `queueLimit` records per subscriber, and the defaults above until
  // setBounds() says otherwise.
  explicit FeedHub(size_t queueLimit);
  ~FeedHub();
  FeedHub(const FeedHub&) = delete;
  FeedHub& operator=(const FeedHub&) = delete;

  // Bounds each subscriber's queued bytes (at least kMinQueueBytes) and the
  // subscribers open at once (at least 1). Meant for start-up, before the
  // session serves requests; queues already longer are not cut.
  void setBounds(size_t queueBytes, size_t maxSubscribers);

  // A new subscriber; its id is the file handle. nullopt when
  // the cap of subscribers is reached: answer the open with kRefusedError.
  // After shutdown() new subscribers are born ended.
  std::optional<uint64_t> subscribe();
  // Forgets the subscriber and frees its queue; may trim the heap, on the
  // calling thread with no lock held.
  void unsubscribe(uint64_t id);

  // Answers `req` with up to `size` bytes of `id`'s queue, with 0 bytes at the
  // end of the feed, with EAGAIN when `nonblocking` and nothing is queued;
  // else parks it.
  void read(fuse_req_t req, uint64_t id, size_t size, bool nonblocking);

  // Answers a poll request; keeps `handle` (may be null) to notify when the
  // subscriber becomes readable.
  void poll(fuse_req_t req, uint64_t id, fuse_pollhandle* handle);

  // Queues the frame "path -> status" on every subscriber.
  void publish(std::string_view path, std::string_view status);

  // Queues the overflow marker on every subscriber that is not ended, as if
  // events had been lost; later events are queued as usual.
  void injectOverflow();

  // Every subscriber open now reads end of file from now on; queued records
  // are dropped and parked reads answered with end of file.
  void endAll();

  // endAll(), and subscribers opened later are ended from the start.
  void shutdown();

  // Reads return at most `bytes` (0: no limit), cutting records as needed.
  void setSplit(size_t bytes);
  size_t split() const;

  size_t subscriberCount() const;
  // Reads waiting for records now; events published since start.
  size_t parkedCount() const;
  uint64_t publishedCount() const;
  // A descriptor of the subscriber was closed (not necessarily the last).
  void flushed(uint64_t id);
  // Waits until every subscriber is released, or was closed after it was
  // given its end of file, at most `timeout`. True if so.
  bool waitUntilAllClosed(std::chrono::milliseconds timeout);

 private:
  struct Parked {
    fuse_req_t req;
    size_t size;
  };
  struct Subscriber {
    uint64_t id = 0;
    std::deque<std::string> records;
    size_t queuedBytes = 0;  // of `records`, the marker and a partly read front included
    size_t frontTaken = 0;   // bytes of records.front() already read
    bool dropping = false;   // overflowed; the marker is still queued
    bool ended = false;
    // An end of file has been sent to its reader, and after that a
    // descriptor of it was closed (a flush came). On a detached mount the
    // release that follows may never arrive, so a stop counts this as the
    // close it waits for. A flush before the end (a forked child closing an
    // inherited copy) does not count.
    bool endDelivered = false;
    bool closedAfterEnd = false;
    std::deque<Parked> parked;
    fuse_pollhandle* pollHandle = nullptr;
  };
  // What to send once the lock is released.
  struct Outbox {
    struct Data {
      fuse_req_t req;
      std::string bytes;
    };
    std::vector<Data> data;
    std::vector<uint64_t> ends;  // subscribers whose end of file is in `data`
    std::vector<fuse_req_t> interrupted;
    std::vector<fuse_pollhandle*> notify;
    void send();
  };

  static void onInterrupt(fuse_req_t req, void* hub);
  // Sends the outbox (no lock held), then marks the ends it carried.
  void deliver(Outbox& outbox) EXCLUDES(mu_);
  std::string takeLocked(Subscriber& subscriber, size_t size) REQUIRES(mu_);
  void queueLocked(Subscriber& subscriber, const std::string& record) REQUIRES(mu_);
  void queueMarkerLocked(Subscriber& subscriber) REQUIRES(mu_);
  // Counts `bytes` of queues freed; true when the heap should be trimmed now.
  bool freedLocked(size_t bytes) REQUIRES(mu_);
  // Hands free heap memory back to the system. No lock held: it walks every
  // arena of the allocator.
  static void releaseMemory() EXCLUDES(mu_);
  void endLocked(Subscriber& subscriber, Outbox& outbox) REQUIRES(mu_);
  void serveLocked(Subscriber& subscriber, Outbox& outbox) REQUIRES(mu_);

  const size_t queueLimit_;
  mutable Mutex mu_;
  size_t queueBytes_ GUARDED_BY(mu_) = kDefaultQueueBytes;
  size_t maxSubscribers_ GUARDED_BY(mu_) = kDefaultMaxSubscribers;
  size_t untrimmed_ GUARDED_BY(mu_) = 0;  // queued bytes freed since the last trim
  std::condition_variable_any closed_;
  std::unordered_map<uint64_t, Subscriber> subscribers_ GUARDED_BY(mu_);
  std::unordered_map<fuse_req_t, uint64_t> parkedOwner_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  size_t split_ GUARDED_BY(mu_) = 0;
  uint64_t published_ GUARDED_BY(mu_) = 0;
  bool shutDown_ GUARDED_BY(mu_) = false;
};

}  // namespace bv::vaultfs
