#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include "extension/brindle_vault_finder_sync.h"
#include "feed/pinfeed_file.h"
#include "feed/pinfeed_format.h"
#include "feed/pinfeed_session.h"

namespace bv {
namespace {

constexpr std::chrono::milliseconds kWouldBlockBackOff{50};

// While more of the feed is already there to read, a reader hands over what
// it gathered at most once per this many bytes read or this many changes, so
// that a feed read as fast as it comes wakes the main queue once for several
// reads instead of once per read. The changes stay well below the bound, so
// the main queue still runs some while the reader reads on.
constexpr size_t kHandOverBytes = 8 * pinfeed::kReadBufferSize;
constexpr size_t kHandOverChanges = pinfeed::kMaxQueuedBadgeChanges / 4;

// Whether the next read of `fd`, a feed that blocks, finds bytes at once (or
// its end). poll() with no wait, not FIONREAD: a pipe answers FIONREAD under
// the lock its writer holds while it copies a write in, so that asking after
// every read made the reader wait for the writer, while poll() only looks.
bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && p.revents != 0;
}

// Waits until the feed has something to read (data, its end, an error) or
// the handle is told to stop; false for the stop. A feed that does not
// answer poll() counts as readable, and the read that follows waits.
bool waitForFeed(int fd, const pinfeed::PinfeedReaderHandle& handle) {
  pollfd fds[] = {{fd, POLLIN, 0}, {handle.wakeFd(), POLLIN, 0}};
  const nfds_t count = handle.wakeFd() >= 0 ? 2 : 1;
  while (!handle.stopRequested()) {
    const int ready = ::poll(fds, count, -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0 || fds[0].revents != 0) {
      return !handle.stopRequested();
    }
    if (count == 2 && fds[1].revents != 0) {
      return false;
    }
  }
  return false;
}

// Room for a whole frame cut by the end of a read and the next read after
// it, several times over, so that cut frames rarely move.
constexpr size_t kReaderBufferSize = 8 * pinfeed::kReadBufferSize;
static_assert(kReaderBufferSize >= pinfeed::kMaxFrameLength + 2 + pinfeed::kReadBufferSize);

}  // namespace

void BrindleVaultFinderSync::startPinfeedReaderForVolume(const FileURL& volumeURL, int mountId) {
  const std::shared_ptr<URLSet>& readers = activePinfeedReaders();
  {
    RecursiveMutexLock lock(readers->mutex());
    if (readers->items().contains(volumeURL)) {
      return;
    }
  }
  const std::string feedPath = volumeURL.appendingPathComponent(pinfeed::kFeedFileName).path();
  // This runs on the host's thread, so the open must not wait: O_NONBLOCK
  // keeps the open of a FIFO from waiting for a writer, and stays: the reader
  // waits for the feed in poll(), where it can be told to let go of it. O_NOFOLLOW: a link named
  // like the feed is not the volume's feed. Close-on-exec keeps the feed out of programs the host
  // starts (a child holding it open would outlive an unmount's EOF).
  const int fd = open(feedPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    BV_LOG_DEFAULT(log(),
                   "startPinfeedReaderForVolume: Failed to open %{public}@: %{public}s (falling "
                   "back to polling)",
                   feedPath, std::strerror(error));
    return;
  }
  // Only a regular file or a FIFO that lives on the volume itself is its
  // feed: not a device, and nothing mounted over the name from elsewhere.
  struct stat feed {};
  struct stat volume {};
  const bool isFeed = fstat(fd, &feed) == 0 && stat(volumeURL.path().c_str(), &volume) == 0 &&
                      pinfeed::isPinfeedFile(feed, volume);
  if (!isFeed) {
    close(fd);
    BV_LOG_DEFAULT(log(),
                   "startPinfeedReaderForVolume: Refused %{public}@: not a regular file or FIFO "
                   "of the volume (falling back to polling)",
                   feedPath);
    return;
  }
  BV_LOG_DEFAULT(log(), "startPinfeedReaderForVolume: ✓ Successfully opened pinfeed for %{public}@",
                 volumeURL.path());
  const auto handle = std::make_shared<pinfeed::PinfeedReaderHandle>(mountId);
  {
    MutexLock handlesLock(readersMu_);
    readerHandles_[volumeURL] = handle;
    RecursiveMutexLock lock(readers->mutex());
    readers->items().insert(volumeURL);
  }
  try {
    // Weak until the thread starts, then strong for the whole read loop.
    Thread thread([weakSelf = weak_from_this(), fd, volumeURL, handle](const std::stop_token&) {
      if (std::shared_ptr<BrindleVaultFinderSync> self = weakSelf.lock()) {
        self->readPinfeedWithFileDescriptor(fd, volumeURL, handle);
      } else {
        close(fd);
        handle->markClosed();
      }
    });
    thread.setName("pinfeed-reader-" + volumeURL.lastPathComponent());
    thread.setQualityOfService(QualityOfService::kUserInitiated);
    thread.start();
    thread.detach();  // it ends by itself when its feed ends
  } catch (const std::exception& error) {
    // No thread owns the descriptor: it is closed here, and the volume is
    // left to polling as after a failed open; the next rescan tries again.
    close(fd);
    {
      MutexLock handlesLock(readersMu_);
      readerHandles_.erase(volumeURL);
      RecursiveMutexLock lock(readers->mutex());
      readers->items().erase(volumeURL);
    }
    handle->markClosed();
    BV_LOG_DEFAULT(log(),
                   "startPinfeedReaderForVolume: Failed to start pinfeed reader thread for "
                   "%{public}@: %{public}s (falling back to polling)",
                   volumeURL.path(), error.what());
    return;
  }
  BV_LOG_DEFAULT(log(), "startPinfeedReaderForVolume: Started pinfeed reader thread for %{public}@",
                 volumeURL.path());
}

void BrindleVaultFinderSync::readPinfeedWithFileDescriptor(
    int fd,
    const FileURL& volumeURL,
    const std::shared_ptr<pinfeed::PinfeedReaderHandle>& handle) {
  // Bytes read and not yet consumed are buffer[head, end). Each read goes
  // straight into the space after them and records are cut where they lie,
  // as views, so a record's bytes are never copied here; only a record cut
  // by the end of a read moves to the front, when the space after it is
  // shorter than a read. Reads keep their size, so that a reader stopped at
  // its bound of queued changes leaves the rest of the feed unread.
  std::vector<char> buffer(kReaderBufferSize);
  size_t head = 0;
  size_t end = 0;
  pinfeed::PinfeedSession session;
  size_t readSinceHandOver = 0;
  size_t frameBytesSeen = 0;  // the size of the last frame read
  bool ended = false;
  bool letGo = false;
  // With a handle the feed is non-blocking: a read that would wait says so,
  // and the reader waits in poll(), where a stop reaches it. A feed that
  // says "would wait" right after poll() said it was readable does not
  // answer poll(): the reader then backs off on the clock instead.
  bool polledSinceRead = false;
  const int flags = fcntl(fd, F_GETFL);
  const bool nonBlocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
  while (!ended) {
    if (handle != nullptr && handle->stopRequested()) {
      letGo = true;
      break;
    }
    if (buffer.size() - end < pinfeed::kReadBufferSize) {
      std::memmove(buffer.data(), buffer.data() + head, end - head);
      end -= head;
      head = 0;
    }
    const ssize_t count = read(fd, buffer.data() + end, pinfeed::kReadBufferSize);
    if (count < 0) {
      const int error = errno;
      if (error == EINTR) {
        continue;  // a signal is not the end of the feed
      }
      if (error == EAGAIN || error == EWOULDBLOCK) {
        queuePinfeedBadgeChanges(&session, volumeURL);  // before the wait
        readSinceHandOver = 0;
        if (handle != nullptr && !polledSinceRead) {
          polledSinceRead = true;
          if (!waitForFeed(fd, *handle)) {
            letGo = true;
            break;
          }
          continue;
        }
        polledSinceRead = false;
        services_.clock->sleepFor(kWouldBlockBackOff,
                                  handle != nullptr ? handle->stopToken() : std::stop_token());
        continue;
      }
      BV_LOG_DEFAULT(log(), "readPinfeedWithFileDescriptor: Read error for %{public}@: %{public}s",
                     volumeURL.path(), std::strerror(error));
      break;
    }
    if (count == 0) {
      BV_LOG_DEFAULT(log(), "readPinfeedWithFileDescriptor: EOF reached for %{public}@",
                     volumeURL.path());
      break;
    }
    end += static_cast<size_t>(count);
    // Only this reader takes bytes from the feed: what waits now still waits
    // once this read's frames are done. A read shorter than asked took all
    // there was. After a whole read more may wait: a non-blocking feed says
    // so at the next read (which hands over before it waits); one that
    // blocks is asked. When more waits, the batch is sized for the reads
    // up to the next hand-over, by whichever bound comes first at the
    // frames' size so far: a batch of short frames reaches its bound of
    // changes within a read or two, and one sized for every read it may
    // gather took fresh memory (and page faults) for each hand-over; one
    // of long frames grown read by read copied itself over and over.
    polledSinceRead = false;
    const bool more =
        static_cast<size_t>(count) == pinfeed::kReadBufferSize && (nonBlocking || readableNow(fd));
    const size_t untilHandOver =
        std::min(kHandOverBytes, kHandOverChanges * std::max<size_t>(frameBytesSeen, 4));
    session.expectBytes(end - head + (more ? untilHandOver : 0));
    while (end - head >= 2) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data() + head);
      const uint16_t length = pinfeed::readBigEndian16(bytes);
      if (length == pinfeed::kOverflowMarker) {
        BV_LOG_DEFAULT(log(), "readPinfeedWithFileDescriptor: [OVERFLOW] Events lost on %{public}@",
                       volumeURL.path());
        head += 2;
        continue;
      }
      // Before the completeness test: fires as soon as the length is in.
      if (length > pinfeed::kMaxFrameLength) {
        BV_LOG_ERROR(log(), "received invalid frame on pinfeed: too long %{public}hu bytes",
                     length);
        ended = true;
        break;
      }
      const size_t frameSize = static_cast<size_t>(length) + 2;
      if (end - head < frameSize) {
        break;
      }
      if (!processPinfeedFrame(std::string_view(buffer.data() + head, frameSize), volumeURL,
                               &session)) {
        ended = true;
        break;
      }
      head += frameSize;
      frameBytesSeen = frameSize;
    }
    // The frames gathered stay in the buffer until here: copied before the
    // next read may move them.
    session.copyFrames();
    // What the reads brought goes to the main queue before a read that may
    // wait: the next badge may be a long time coming.
    readSinceHandOver += static_cast<size_t>(count);
    if (ended || readSinceHandOver >= kHandOverBytes ||
        session.gatheredCount() >= kHandOverChanges || !more) {
      queuePinfeedBadgeChanges(&session, volumeURL);
      readSinceHandOver = 0;
    }
    if (head == end) {
      head = 0;
      end = 0;
    }
  }
  queuePinfeedBadgeChanges(&session, volumeURL);
  close(fd);
  if (letGo) {
    BV_LOG_DEFAULT(log(), "readPinfeedWithFileDescriptor: Let go of pinfeed for %{public}@",
                   volumeURL.path());
  }
  BV_LOG_DEFAULT(log(), "readPinfeedWithFileDescriptor: Closed pinfeed for %{public}@",
                 volumeURL.path());
  if (handle != nullptr) {
    handle->markClosed();
  }
  // The items this feed left "in progress" will hear no more from it: they
  // join the monitor's set before the volume leaves the readers, so that
  // from then on the monitor finishes them. The two locks are taken one
  // after the other, never together.
  const std::vector<FileURL> unfinished = session.takeItemsInProgress();
  if (!unfinished.empty()) {
    const std::shared_ptr<URLSet> inProgress = inProgressFiles();
    RecursiveMutexLock lock(inProgress->mutex());
    // A range insert grows the set item by item; one rehash for the batch.
    URLSet::Items& items = inProgress->items();
    items.reserve(items.size() + unfinished.size());
    items.insert(unfinished.begin(), unfinished.end());
  }
  // A reader dropped (or replaced by the reader of a new mount) has left
  // already; only the volume's own reader takes it out.
  MutexLock handlesLock(readersMu_);
  const auto own = readerHandles_.find(volumeURL);
  if (handle != nullptr && (own == readerHandles_.end() || own->second != handle)) {
    return;
  }
  if (own != readerHandles_.end()) {
    readerHandles_.erase(own);
  }
  const std::shared_ptr<URLSet>& readers = activePinfeedReaders();
  RecursiveMutexLock lock(readers->mutex());
  readers->items().erase(volumeURL);
}

std::shared_ptr<pinfeed::PinfeedReaderHandle> BrindleVaultFinderSync::dropPinfeedReader(
    const FileURL& volumeURL) {
  std::shared_ptr<pinfeed::PinfeedReaderHandle> handle;
  {
    MutexLock handlesLock(readersMu_);
    const auto found = readerHandles_.find(volumeURL);
    if (found == readerHandles_.end()) {
      return nullptr;
    }
    handle = std::move(found->second);
    readerHandles_.erase(found);
    const std::shared_ptr<URLSet>& readers = activePinfeedReaders();
    RecursiveMutexLock lock(readers->mutex());
    readers->items().erase(volumeURL);
  }
  handle->stop();
  BV_LOG_DEFAULT(log(), "dropPinfeedReader: Dropped the pinfeed reader of %{public}@",
                 volumeURL.path());
  return handle;
}

std::map<FileURL, std::shared_ptr<pinfeed::PinfeedReaderHandle>>
BrindleVaultFinderSync::pinfeedReaderHandles() const {
  MutexLock handlesLock(readersMu_);
  return readerHandles_;
}

bool BrindleVaultFinderSync::isOnBrindleVaultWithPinFeed(const FileURL& url) const {
  const std::shared_ptr<URLSet>& readers = activePinfeedReaders();
  RecursiveMutexLock lock(readers->mutex());
  for (const FileURL& volume : readers->items()) {
    if (pathIsOnVolume(url.path(), volume.path())) {
      return true;
    }
  }
  return false;
}

}  // namespace bv
