// Test double of the log sink: keeps every line with its level.
//
// Threading: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"
#include "platform/mutex.h"

namespace bv::testing {

struct LogLine {
  LogLevel level;
  std::string message;
};

// Readers return copies made under mu_, so a test can inspect the lines while other threads keep
// logging.
class CapturingLogSink final : public LogSink {
 public:
  void write(LogLevel level, std::string_view message) override {
    MutexLock lock(mu_);
    // The view may not outlive the call, so the text is copied.
    lines_.push_back({level, std::string(message)});
  }

  std::vector<LogLine> lines() const {
    MutexLock lock(mu_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const LogLine& line : lines_) {
      out.push_back(line.message);
    }
    return out;
  }
  // How many lines contain `text`.
  size_t count(std::string_view text) const {
    MutexLock lock(mu_);
    size_t n = 0;
    for (const LogLine& line : lines_) {
      // A line adds at most 1 however often it holds `text`; an empty `text` matches every line.
      n += line.message.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  // Takes no lock here, since count() locks mu_ itself.
  bool contains(std::string_view text) const { return count(text) > 0; }
  void clear() {
    MutexLock lock(mu_);
    lines_.clear();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable Mutex mu_;
  std::vector<LogLine> lines_ GUARDED_BY(mu_);
};

}  // namespace bv::testing
