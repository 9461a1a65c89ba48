/*
 * Each step of reading waits for data up to a deadline and then makes one read() of the feed,
 * appending the bytes to a buffer that holds an unfinished record between reads. Whole records are
 * cut off the front of that buffer into a list, from which callers take them in feed order. End of
 * file and a read error are remembered: after either, no more is read, but records already cut can
 * still be taken.
 */
#include "vaultfs/testing/feed_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "feed/pinfeed_format.h"

namespace bv::testing {

std::ostream& operator<<(std::ostream& out, const FeedRecord& record) {
  if (record.overflow) {
    return out << "[overflow]";
  }
  return out << "[" << record.path << " -> " << record.status << "]";
}

FeedReader::FeedReader(const std::filesystem::path& feed) {
  fd_ = ::open(feed.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    openError_ = errno;
  }
}

FeedReader::~FeedReader() {
  close();
}

void FeedReader::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool FeedReader::readOnce(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || atEnd_ || readError_ != 0) {
    return false;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd waiting{fd_, POLLIN, 0};
  // A deadline already past becomes a timeout of 0, so data that is already there is still read. A
  // negative timeout would make poll() wait without end.
  const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<long>(left.count(), 0)));
  if (ready < 0 && errno == EINTR) {
    return true;
  }
  if (ready <= 0) {
    if (ready < 0) {
      readError_ = errno;
    }
    return false;
  }
  char buffer[pinfeed::kReadBufferSize];
  const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) {
      return true;
    }
    readError_ = errno;
    return false;
  }
  if (n == 0) {
    atEnd_ = true;
    return false;
  }
  readSizes_.push_back(static_cast<size_t>(n));
  pending_.append(buffer, static_cast<size_t>(n));
  cut();
  return true;
}

void FeedReader::cut() {
  size_t pos = 0;
  while (pending_.size() - pos >= 2) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(pending_.data() + pos);
    const uint16_t length = pinfeed::readBigEndian16(bytes);
    if (length == pinfeed::kOverflowMarker) {
      records_.push_back(FeedRecord::overflowMarker());
      pos += 2;
      continue;
    }
    // The length counts what follows its own two bytes: the name length, the path and the status.
    // For "a.txt" and "pinned" it is 2 + 5 + 6 = 13, so the record takes 15 bytes, with the path
    // at 4 to 8 and the status from 9. A shorter rest stays for the next read.
    if (pending_.size() - pos < static_cast<size_t>(length) + 2) {
      break;
    }
    const uint16_t nameLength = length >= 2 ? pinfeed::readBigEndian16(bytes + 2) : 0;
    const size_t nameEnd = std::min<size_t>(4 + nameLength, static_cast<size_t>(length) + 2);
    records_.push_back(FeedRecord::frame(pending_.substr(pos + 4, nameEnd - 4),
                                         pending_.substr(pos + nameEnd, length + 2 - nameEnd)));
    pos += static_cast<size_t>(length) + 2;
  }
  pending_.erase(0, pos);
}

std::vector<FeedRecord> FeedReader::next(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (records_.size() < count && readOnce(deadline)) {
  }
  const size_t taken = std::min(count, records_.size());
  std::vector<FeedRecord> out(records_.begin(), records_.begin() + static_cast<long>(taken));
  records_.erase(records_.begin(), records_.begin() + static_cast<long>(taken));
  return out;
}

bool FeedReader::waitForEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (readOnce(deadline)) {
  }
  // The loop also stops on a timeout or an error, so the flag decides the result.
  return atEnd_;
}

std::vector<FeedRecord> FeedReader::drain(std::chrono::milliseconds quiet) {
  const auto deadline = std::chrono::steady_clock::now() + quiet;
  while (readOnce(deadline)) {
  }
  std::vector<FeedRecord> out;
  out.swap(records_);
  return out;
}

}  // namespace bv::testing
