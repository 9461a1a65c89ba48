// Reads a pin feed the way a subscriber would and cuts it into records, with
// a bounded wait for each step.
//
// Not thread-safe: one thread uses a FeedReader.
#pragma once

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace bv::testing {

struct FeedRecord {
  bool overflow = false;  // the overflow marker; path and status are empty
  std::string path;
  std::string status;

  static FeedRecord frame(std::string path, std::string status) {
    return {false, std::move(path), std::move(status)};
  }
  static FeedRecord overflowMarker() { return {true, {}, {}}; }
  bool operator==(const FeedRecord&) const = default;
};
std::ostream& operator<<(std::ostream& out, const FeedRecord& record);

class FeedReader {
 public:
  // Opens `feed` read-only and blocking, as a subscriber does.
  explicit FeedReader(const std::filesystem::path& feed);
  ~FeedReader();
  FeedReader(const FeedReader&) = delete;
  FeedReader& operator=(const FeedReader&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int openError() const { return openError_; }
  int fd() const { return fd_; }
  void close();

  // Reads until `count` more records are cut, end of file, an error or
  // `timeout`; returns the records cut (fewer than `count` on the others).
  std::vector<FeedRecord> next(size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads (keeping records for next()) until end of file or `timeout`. True
  // at end of file.
  bool waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits `quiet` and returns what arrived meanwhile (for "nothing more").
  std::vector<FeedRecord> drain(std::chrono::milliseconds quiet);

  bool atEnd() const { return atEnd_; }
  int readError() const { return readError_; }
  // The byte count of every read that returned data, in order.
  const std::vector<size_t>& readSizes() const { return readSizes_; }
  // Bytes read that do not form a whole record yet.
  size_t pendingBytes() const { return pending_.size(); }

 private:
  // One wait for data and one read; false on timeout, end or error.
  bool readOnce(std::chrono::steady_clock::time_point deadline);
  void cut();

  int fd_ = -1;
  int openError_ = 0;
  int readError_ = 0;
  bool atEnd_ = false;
  std::string pending_;
  std::vector<FeedRecord> records_;
  std::vector<size_t> readSizes_;
};

}  // namespace bv::testing
