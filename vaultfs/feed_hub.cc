/*
 * Fans status events out to per-subscriber queues and answers FUSE reads and polls from them.
 * Methods that change queues do so under mu_, collecting replies and notifications in an Outbox
 * that deliver() sends after the lock is released. A parked read is in both its subscriber's
 * `parked` queue and parkedOwner_; whoever removes it under the lock is the one that answers it,
 * which keeps a request from being answered twice.
 */
#include "vaultfs/feed_hub.h"

#include <poll.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>

#include "feed/pinfeed_format.h"

namespace bv::vaultfs {

// With a limit of 0 every event would find the queue full and turn into a marker.
FeedHub::FeedHub(size_t queueLimit) : queueLimit_(std::max<size_t>(queueLimit, 1)) {}

FeedHub::~FeedHub() {
  MutexLock lock(mu_);
  for (auto& [id, subscriber] : subscribers_) {
    if (subscriber.pollHandle != nullptr) {
      fuse_pollhandle_destroy(subscriber.pollHandle);
    }
  }
}

void FeedHub::deliver(Outbox& outbox) {
  outbox.send();
  if (outbox.ends.empty()) {
    return;
  }
  // Marked only after the replies are out, so a flush that comes before the end was sent is not
  // taken for the reader's close. The lookup is repeated because the subscriber may have been
  // released meanwhile.
  MutexLock lock(mu_);
  for (const uint64_t id : outbox.ends) {
    if (auto it = subscribers_.find(id); it != subscribers_.end()) {
      it->second.endDelivered = true;
    }
  }
}

void FeedHub::Outbox::send() {
  for (Data& reply : data) {
    fuse_reply_buf(reply.req, reply.bytes.data(), reply.bytes.size());
  }
  for (fuse_req_t req : interrupted) {
    fuse_reply_err(req, EINTR);
  }
  // serveLocked() took these handles out of their subscribers, so they are owned here and
  // destroyed after their single notification.
  for (fuse_pollhandle* handle : notify) {
    fuse_lowlevel_notify_poll(handle);
    fuse_pollhandle_destroy(handle);
  }
}

void FeedHub::setBounds(size_t queueBytes, size_t maxSubscribers) {
  MutexLock lock(mu_);
  queueBytes_ = std::max(queueBytes, kMinQueueBytes);
  maxSubscribers_ = std::max<size_t>(maxSubscribers, 1);
}

std::optional<uint64_t> FeedHub::subscribe() {
  MutexLock lock(mu_);
  if (subscribers_.size() >= maxSubscribers_) {
    return std::nullopt;
  }
  const uint64_t id = nextId_++;
  subscribers_[id].ended = shutDown_;
  subscribers_[id].id = id;
  return id;
}

void FeedHub::unsubscribe(uint64_t id) {
  fuse_pollhandle* handle = nullptr;
  bool trim = false;
  {
    MutexLock lock(mu_);
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) {
      return;
    }
    // The kernel releases a file only when no read on it is outstanding, so
    // nothing is parked here.
    handle = it->second.pollHandle;
    // Read before the erase, which destroys the subscriber and its count.
    trim = freedLocked(it->second.queuedBytes);
    subscribers_.erase(it);
    closed_.notify_all();
  }
  if (handle != nullptr) {
    fuse_pollhandle_destroy(handle);
  }
  if (trim) {
    releaseMemory();
  }
}

// Example: with 900 KiB already counted, freeing 200 KiB passes the 1024 KiB of kTrimBytes, so the
// count restarts at 0 and the caller trims after unlocking.
bool FeedHub::freedLocked(size_t bytes) {
  untrimmed_ += bytes;
  if (untrimmed_ < kTrimBytes) {
    return false;
  }
  untrimmed_ = 0;
  return true;
}

void FeedHub::releaseMemory() {
  // Queued frames are small blocks, allocated on the pinning worker's thread
  // and freed here, on a request worker's: glibc keeps such blocks in the
  // arena they came from and returns none of them to the system by itself
  // (it trims only the top of the main heap).
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// Example with two 30-byte records and a 50-byte read: without a split the result is the first
// record alone; with a split of 50 it is 30 + 20 bytes, frontTaken becomes 20, and the next read
// starts with the remaining 10. A 20-byte read without a split cuts the first record, as returning
// nothing would look like end of file.
std::string FeedHub::takeLocked(Subscriber& subscriber, size_t size) {
  const bool cutting = split_ != 0;
  if (cutting) {
    size = std::min(size, split_);
  }
  std::string out;
  while (!subscriber.records.empty() && out.size() < size) {
    const std::string& record = subscriber.records.front();
    const size_t left = record.size() - subscriber.frontTaken;
    if (out.size() + left > size) {
      if (!out.empty() && !cutting) {
        break;  // whole records only; the rest waits for the next read
      }
      const size_t part = size - out.size();
      out.append(record, subscriber.frontTaken, part);
      subscriber.frontTaken += part;
      break;
    }
    out.append(record, subscriber.frontTaken, left);
    // Reached only when the record's last byte is taken, so events stay dropped while a marker is
    // partly read.
    if (record == pinfeed::overflowMarker()) {
      subscriber.dropping = false;
    }
    // The whole size goes at once, because partial reads leave the count unchanged.
    subscriber.queuedBytes -= record.size();
    subscriber.records.pop_front();
    subscriber.frontTaken = 0;
  }
  return out;
}

void FeedHub::queueLocked(Subscriber& subscriber, const std::string& record) {
  if (subscriber.ended || subscriber.dropping) {
    return;
  }
  // Example: with a limit of 2, the third event is replaced by the marker, leaving three records
  // queued; further events are dropped.
  if (subscriber.records.size() >= queueLimit_ ||
      subscriber.queuedBytes + record.size() > queueBytes_) {
    queueMarkerLocked(subscriber);
    subscriber.dropping = true;
    return;
  }
  subscriber.records.push_back(record);
  subscriber.queuedBytes += record.size();
}

void FeedHub::queueMarkerLocked(Subscriber& subscriber) {
  subscriber.records.push_back(pinfeed::overflowMarker());
  subscriber.queuedBytes += subscriber.records.back().size();
}

void FeedHub::serveLocked(Subscriber& subscriber, Outbox& outbox) {
  // Oldest read first, and only as long as there is something to give: one new frame that fits the
  // first read leaves the others parked. After an end, every parked read gets an empty reply.
  while (!subscriber.parked.empty() && (!subscriber.records.empty() || subscriber.ended)) {
    const Parked parked = subscriber.parked.front();
    subscriber.parked.pop_front();
    parkedOwner_.erase(parked.req);
    outbox.data.push_back({parked.req, takeLocked(subscriber, parked.size)});
    if (subscriber.ended) {
      outbox.ends.push_back(subscriber.id);
    }
  }
  // Checked after the parked reads, which may have emptied the queue; the handle then stays for
  // the next record.
  if (subscriber.pollHandle != nullptr && (!subscriber.records.empty() || subscriber.ended)) {
    outbox.notify.push_back(subscriber.pollHandle);
    subscriber.pollHandle = nullptr;
  }
}

// The records are cleared before serving, so takeLocked() returns empty strings, which readers see
// as end of file. The unread rest of a partly read record is dropped too.
void FeedHub::endLocked(Subscriber& subscriber, Outbox& outbox) {
  subscriber.ended = true;
  subscriber.records.clear();
  untrimmed_ += subscriber.queuedBytes;  // trimmed when a subscriber goes
  subscriber.queuedBytes = 0;
  subscriber.frontTaken = 0;
  subscriber.dropping = false;
  serveLocked(subscriber, outbox);
}

void FeedHub::read(fuse_req_t req, uint64_t id, size_t size, bool nonblocking) {
  // Registered before the request is shared with other threads: an interrupt
  // that came earlier calls onInterrupt right here, where it finds nothing
  // parked, and fuse_req_interrupted() below then tells.
  fuse_req_interrupt_func(req, &FeedHub::onInterrupt, this);
  Outbox outbox;
  int error = 0;
  {
    MutexLock lock(mu_);
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) {
      error = EBADF;
    } else if (Subscriber& subscriber = it->second;
               subscriber.ended || !subscriber.records.empty()) {
      outbox.data.push_back({req, subscriber.ended ? std::string() : takeLocked(subscriber, size)});
      if (subscriber.ended) {
        outbox.ends.push_back(id);
      }
    } else if (nonblocking) {
      error = EAGAIN;
    } else if (fuse_req_interrupted(req)) {
      // Checked after the queue, so an interrupted read still gets records that are already there.
      error = EINTR;
    } else {
      // Once the lock is released another thread may answer `req`, so it must not be touched after
      // this.
      subscriber.parked.push_back({req, size});
      parkedOwner_[req] = id;
      return;
    }
  }
  if (error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  deliver(outbox);
}

void FeedHub::onInterrupt(fuse_req_t req, void* data) {
  auto* hub = static_cast<FeedHub*>(data);
  {
    MutexLock lock(hub->mu_);
    auto owner = hub->parkedOwner_.find(req);
    if (owner == hub->parkedOwner_.end()) {
      return;  // not parked (yet, or any more): its reader answers it
    }
    Subscriber& subscriber = hub->subscribers_[owner->second];
    std::erase_if(subscriber.parked, [req](const Parked& parked) { return parked.req == req; });
    hub->parkedOwner_.erase(owner);
  }
  fuse_reply_err(req, EINTR);
}

// A handle is kept only when nothing is readable yet. It replaces the one from an earlier poll,
// and whichever handle is left over is destroyed below, outside the lock.
void FeedHub::poll(fuse_req_t req, uint64_t id, fuse_pollhandle* handle) {
  fuse_pollhandle* replaced = nullptr;
  unsigned events = 0;
  {
    MutexLock lock(mu_);
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) {
      events = POLLERR;
    } else if (it->second.ended || !it->second.records.empty()) {
      events = POLLIN | POLLRDNORM;
    } else if (handle != nullptr) {
      replaced = it->second.pollHandle;
      it->second.pollHandle = handle;
      handle = nullptr;
    }
  }
  fuse_reply_poll(req, events);
  for (fuse_pollhandle* unused : {replaced, handle}) {
    if (unused != nullptr) {
      fuse_pollhandle_destroy(unused);
    }
  }
}

void FeedHub::publish(std::string_view path, std::string_view status) {
  const std::optional<std::string> frame = pinfeed::encodeFrame(path, status);
  if (!frame) {
    return;  // a path this long cannot be framed; readers poll such items
  }
  Outbox outbox;
  {
    MutexLock lock(mu_);
    // Counts events, not deliveries: one event for three subscribers adds 1, and so does one for
    // none.
    ++published_;
    for (auto& [id, subscriber] : subscribers_) {
      queueLocked(subscriber, *frame);
      serveLocked(subscriber, outbox);
    }
  }
  deliver(outbox);
}

void FeedHub::injectOverflow() {
  Outbox outbox;
  {
    MutexLock lock(mu_);
    for (auto& [id, subscriber] : subscribers_) {
      // A queue that overflowed already ends in a marker.
      if (!subscriber.ended && !subscriber.dropping) {
        // Leaves `dropping` unset and ignores both bounds, unlike a real overflow.
        queueMarkerLocked(subscriber);
      }
      serveLocked(subscriber, outbox);
    }
  }
  deliver(outbox);
}

void FeedHub::endAll() {
  Outbox outbox;
  {
    MutexLock lock(mu_);
    for (auto& [id, subscriber] : subscribers_) {
      endLocked(subscriber, outbox);
    }
  }
  deliver(outbox);
}

void FeedHub::shutdown() {
  {
    MutexLock lock(mu_);
    // Set before endAll(): a subscriber arriving between the two steps is born ended. In the
    // reverse order it could slip in after the sweep and stay open.
    shutDown_ = true;
  }
  endAll();
}

void FeedHub::setSplit(size_t bytes) {
  MutexLock lock(mu_);
  split_ = bytes;
}

size_t FeedHub::split() const {
  MutexLock lock(mu_);
  return split_;
}

size_t FeedHub::subscriberCount() const {
  MutexLock lock(mu_);
  return subscribers_.size();
}

size_t FeedHub::parkedCount() const {
  MutexLock lock(mu_);
  return parkedOwner_.size();
}

uint64_t FeedHub::publishedCount() const {
  MutexLock lock(mu_);
  return published_;
}

void FeedHub::flushed(uint64_t id) {
  MutexLock lock(mu_);
  if (auto it = subscribers_.find(id); it != subscribers_.end()) {
    if (it->second.endDelivered) {
      it->second.closedAfterEnd = true;
      closed_.notify_all();
    }
  }
}

bool FeedHub::waitUntilAllClosed(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  // The predicate runs with mu_ held, which the static analysis cannot see. Without subscribers it
  // is true at once; a subscriber that opens during the wait has to close as well.
  return closed_.wait_for(mu_, timeout, [this]() NO_THREAD_SAFETY_ANALYSIS {
    return std::all_of(subscribers_.begin(), subscribers_.end(),
                       [](const auto& entry) { return entry.second.closedAfterEnd; });
  });
}

}  // namespace bv::vaultfs
