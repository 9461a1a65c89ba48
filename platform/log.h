// The unified log: three levels, lazily formatted lines, private values.
//
// A line is formatted only when its level is enabled, and the BV_LOG_* macros
// evaluate their arguments only then. The format language is printf's with
// the privacy markers of the system log:
//   %@, %s              a string; shown as "<private>" unless private data is on
//   %{public}@ / s      a string, always shown
//   %{private}@ / s     a string, never shown unless private data is on
//   %d %i %u %x %ld %lu %hu %lld %llu %zu ... with or without {public}:
//                       a number, always shown ({private} hides it)
//   %%                  a percent sign
// A missing argument shows as "<missing>"; a conversion whose argument is of
// another kind shows the argument as it is. Every string argument, and every
// item of a list, is shown through terminalSafe() (platform/terminal_text.h):
// its control characters become "?", so that no name or status can drive the
// terminal that shows the log or break a line in two. Format strings are the
// program's own and pass as written.
//
// Threading: every member of Log may be called from any thread. The level
// switches are atomic; a sink must accept concurrent writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace bv {

enum class LogLevel { kDefault, kDebug, kError };

std::string_view logLevelName(LogLevel level);

// One argument of a log line. It refers to the caller's value, so it must not
// outlive the full expression that logs; the BV_LOG_* macros guarantee that.
class LogArg {
 public:
  enum class Kind { kString, kSigned, kUnsigned, kStringList };

  LogArg(std::string_view s) : kind_(Kind::kString), string_(s) {}    // NOLINT
  LogArg(const std::string& s) : kind_(Kind::kString), string_(s) {}  // NOLINT
  LogArg(const char* s)                                               // NOLINT
      : kind_(Kind::kString), string_(s == nullptr ? std::string_view("(null)") : s) {}
  LogArg(const std::vector<std::string>& list)  // NOLINT
      : kind_(Kind::kStringList), list_(&list) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      LogArg(T value)  // NOLINT
      : kind_(std::is_signed_v<T> ? Kind::kSigned : Kind::kUnsigned),
        signed_(static_cast<int64_t>(value)),
        unsigned_(static_cast<uint64_t>(value)) {}

  Kind kind() const { return kind_; }
  std::string_view string() const { return string_; }
  int64_t signedValue() const { return signed_; }
  uint64_t unsignedValue() const { return unsigned_; }
  const std::vector<std::string>& list() const { return *list_; }

 private:
  Kind kind_;
  std::string_view string_;
  const std::vector<std::string>* list_ = nullptr;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
};

// Formats a message as the log shows it. Pure; exposed for tests and for the
// hosts that render log lines themselves.
std::string formatLogMessage(std::string_view format,
                             std::span<const LogArg> args,
                             bool showPrivate);

// Where formatted lines go. write() may be called from any thread at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogLevel level, std::string_view message) = 0;
};

struct LogConfig {
  bool defaultEnabled = true;  // the default level (error is always enabled)
  bool debugEnabled = false;
  bool privateData = false;

  // From BV_LOG_LEVEL ("debug", "default" or "error"; unset means "default")
  // and BV_LOG_PRIVATE ("1", "true" or "yes").
  static LogConfig fromEnvironment();
  // Parses a level name; false when the name is not one of the three.
  static bool parseLevel(std::string_view name, LogConfig* config);
};

class Log {
 public:
  Log(std::shared_ptr<LogSink> sink, LogConfig config);

  bool isEnabled(LogLevel level) const;
  bool showsPrivateData() const { return privateData_.load(std::memory_order_relaxed); }
  void setConfig(const LogConfig& config);

  // Formats and writes the line if its level is enabled. Prefer the macros,
  // which also skip computing the arguments.
  void write(LogLevel level, std::string_view format, std::initializer_list<LogArg> args) const;

  LogSink& sink() const { return *sink_; }

 private:
  std::shared_ptr<LogSink> sink_;
  std::atomic<bool> defaultEnabled_;
  std::atomic<bool> debugEnabled_;
  std::atomic<bool> privateData_;
};

// Writes "time [thread] level: message" lines to standard error. The thread
// name passes through terminalSafe() as the arguments do.
class StderrLogSink final : public LogSink {
 public:
  void write(LogLevel level, std::string_view message) override;
};

}  // namespace bv

#define BV_LOG(log, level, format, ...)            \
  do {                                             \
    const ::bv::Log& bv_log_ = (log);              \
    if (bv_log_.isEnabled(level)) {                \
      bv_log_.write(level, format, {__VA_ARGS__}); \
    }                                              \
  } while (false)
#define BV_LOG_DEFAULT(log, format, ...) \
  BV_LOG(log, ::bv::LogLevel::kDefault, format __VA_OPT__(, ) __VA_ARGS__)
#define BV_LOG_DEBUG(log, format, ...) \
  BV_LOG(log, ::bv::LogLevel::kDebug, format __VA_OPT__(, ) __VA_ARGS__)
#define BV_LOG_ERROR(log, format, ...) \
  BV_LOG(log, ::bv::LogLevel::kError, format __VA_OPT__(, ) __VA_ARGS__)
