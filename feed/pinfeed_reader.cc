#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "extension/brindle_vault_finder_sync.h"
#include "feed/pinfeed_format.h"

namespace bv {
namespace {

constexpr std::chrono::milliseconds kWouldBlockBackOff{50};

}  // namespace

void BrindleVaultFinderSync::startPinfeedReaderForVolume(const FileURL& volumeURL) {
  const std::shared_ptr<URLSet>& readers = activePinfeedReaders();
  {
    RecursiveMutexLock lock(readers->mutex());
    if (readers->items().contains(volumeURL)) {
      return;
    }
  }
  const std::string feedPath = volumeURL.appendingPathComponent(pinfeed::kFeedFileName).path();
  // Blocking reads. Close-on-exec keeps the feed out of programs the host
  // starts (a child holding it open would outlive an unmount's EOF).
  const int fd = open(feedPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    BV_LOG_DEFAULT(log(),
                   "startPinfeedReaderForVolume: Failed to open %{public}@: %{public}s (falling "
                   "back to polling)",
                   feedPath, std::strerror(error));
    return;
  }
  BV_LOG_DEFAULT(log(), "startPinfeedReaderForVolume: ✓ Successfully opened pinfeed for %{public}@",
                 volumeURL.path());
  {
    RecursiveMutexLock lock(readers->mutex());
    readers->items().insert(volumeURL);
  }
  // Weak until the thread starts, then strong for the whole read loop.
  Thread thread([weakSelf = weak_from_this(), fd, volumeURL](const std::stop_token&) {
    if (std::shared_ptr<BrindleVaultFinderSync> self = weakSelf.lock()) {
      self->readPinfeedWithFileDescriptor(fd, volumeURL);
    } else {
      close(fd);
    }
  });
  thread.setName("pinfeed-reader-" + volumeURL.lastPathComponent());
  thread.setQualityOfService(QualityOfService::kUserInitiated);
  thread.start();
  thread.detach();  // it ends by itself when its feed ends
  BV_LOG_DEFAULT(log(), "startPinfeedReaderForVolume: Started pinfeed reader thread for %{public}@",
                 volumeURL.path());
}

void BrindleVaultFinderSync::readPinfeedWithFileDescriptor(int fd, const FileURL& volumeURL) {
  // Bytes read but not consumed are pending[head, end). Consumed bytes are
  // dropped from the front only once they outweigh the rest, so cutting
  // records stays linear in the bytes read.
  std::string pending;
  size_t head = 0;
  char buffer[pinfeed::kReadBufferSize];
  bool ended = false;
  while (!ended) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0) {
      const int error = errno;
      if (error == EINTR) {
        continue;  // a signal is not the end of the feed
      }
      if (error == EAGAIN || error == EWOULDBLOCK) {
        services_.clock->sleepFor(kWouldBlockBackOff, std::stop_token());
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
    pending.append(buffer, static_cast<size_t>(count));
    while (pending.size() - head >= 2) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(pending.data() + head);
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
      if (pending.size() - head < frameSize) {
        break;
      }
      if (!processPinfeedFrame(std::string_view(pending).substr(head, frameSize), volumeURL)) {
        ended = true;
        break;
      }
      head += frameSize;
    }
    if (head == pending.size()) {
      pending.clear();
      head = 0;
    } else if (head > pending.size() / 2) {
      pending.erase(0, head);
      head = 0;
    }
  }
  close(fd);
  BV_LOG_DEFAULT(log(), "readPinfeedWithFileDescriptor: Closed pinfeed for %{public}@",
                 volumeURL.path());
  const std::shared_ptr<URLSet>& readers = activePinfeedReaders();
  RecursiveMutexLock lock(readers->mutex());
  readers->items().erase(volumeURL);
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
