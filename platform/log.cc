/*
 * Turns a printf-like format and typed arguments into one line of text and hands it to a sink.
 * Log::write() tests the level first; formatLogMessage() then walks the format once, takes
 * arguments strictly in order, decides whether to show or mask the value, and has appendString()
 * or appendNumber() render it. The switches are relaxed atomics filled from a LogConfig, so
 * setConfig() may run while other threads log. StderrLogSink puts time, thread name and level in
 * front of the finished message.
 */
#include "platform/log.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/terminal_text.h"
#include "platform/thread.h"

namespace bv {
namespace {

enum class Privacy { kUnmarked, kPublic, kPrivate };

void appendString(std::string& out, const LogArg& arg) {
  switch (arg.kind()) {
    case LogArg::Kind::kString:
      out += terminalSafe(arg.string());
      return;
    case LogArg::Kind::kSigned:
      out += std::to_string(arg.signedValue());
      return;
    case LogArg::Kind::kUnsigned:
      out += std::to_string(arg.unsignedValue());
      return;
    case LogArg::Kind::kStringList: {
      // The shape of a list's description in the system log.
      out += "(";
      // `first` picks both the separator and the ending: an empty list gives "()", while filled
      // lists put every item on its own line and the closing bracket on a line below.
      bool first = true;
      for (const std::string& item : arg.list()) {
        out += first ? "\n    \"" : ",\n    \"";
        out += terminalSafe(item);
        out += "\"";
        first = false;
      }
      out += first ? ")" : "\n)";
      return;
    }
  }
}

// Renders an integer conversion. `length` is the printf length modifier
// ("", "h", "hh", "l", "ll", "z", "j", "t"); `conversion` one of d i u x X o.
void appendNumber(std::string& out, const LogArg& arg, std::string_view length, char conversion) {
  if (arg.kind() == LogArg::Kind::kString || arg.kind() == LogArg::Kind::kStringList) {
    appendString(out, arg);
    return;
  }
  const bool isSigned = conversion == 'd' || conversion == 'i';
  // Signed values are carried as their two's complement bits, so the masking below works the same
  // for both kinds of argument.
  uint64_t bits = arg.kind() == LogArg::Kind::kSigned ? static_cast<uint64_t>(arg.signedValue())
                                                      : arg.unsignedValue();
  // Truncate to the width the length modifier names, as printf would.
  int width = 32;
  // No modifier means 32 bits, and whatever is not "h" or "hh" means 64. "%d" given 4294967301
  // (2^32 + 5) therefore prints 5, while "%ld" prints it whole.
  if (length == "hh") {
    width = 8;
  } else if (length == "h") {
    width = 16;
  } else if (!length.empty()) {
    width = 64;
  }
  // Shifting a 64-bit one by 64 would be undefined, so full-width values skip the mask.
  if (width < 64) {
    bits &= (uint64_t{1} << width) - 1;
  }
  // The longest output is a 64-bit value in octal: 22 digits and the terminator.
  char buffer[32];
  if (isSigned) {
    int64_t value = static_cast<int64_t>(bits);
    // The mask cleared the upper bits, so a negative value must be sign-extended again. "%hhd"
    // with 200 keeps the bits 0xC8; bit 7 is set, the upper 56 bits are filled with ones, and -56
    // is printed.
    if (width < 64 && (bits >> (width - 1)) != 0) {
      value = static_cast<int64_t>(bits | ~((uint64_t{1} << width) - 1));
    }
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
  } else if (conversion == 'x') {
    std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(bits));
  } else if (conversion == 'X') {
    std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(bits));
  } else if (conversion == 'o') {
    std::snprintf(buffer, sizeof buffer, "%llo", static_cast<unsigned long long>(bits));
  } else {
    std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(bits));
  }
  out += buffer;
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDefault:
      return "default";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kError:
      return "error";
  }
  // Reached when the value is none of the enumerators; the switch has no default case.
  return "default";
}

std::string formatLogMessage(std::string_view format,
                             std::span<const LogArg> args,
                             bool showPrivate) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    // A percent sign that ends the format has nothing to introduce and is copied as text.
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      ++i;
      continue;
    }
    // `j` looks ahead while `i` stays on the percent sign, so that a conversion that proves
    // incomplete or unknown can still be copied from its beginning.
    size_t j = i + 1;
    if (format[j] == '%') {
      out += '%';
      i = j + 1;
      continue;
    }
    Privacy privacy = Privacy::kUnmarked;
    if (format[j] == '{') {
      const size_t close = format.find('}', j);
      // Without a closing brace the conversion cannot be located, so the rest of the format is
      // copied as it stands and formatting ends.
      if (close == std::string_view::npos) {
        out.append(format.substr(i));
        break;
      }
      const std::string_view marker = format.substr(j + 1, close - j - 1);
      // Markers may list several words ("{public, name=x}"); only privacy counts.
      if (marker.find("public") != std::string_view::npos) {
        privacy = Privacy::kPublic;
      } else if (marker.find("private") != std::string_view::npos) {
        privacy = Privacy::kPrivate;
      }
      j = close + 1;
    }
    const size_t lengthStart = j;
    while (j < format.size() &&
           std::string_view("hlzjtq").find(format[j]) != std::string_view::npos) {
      ++j;
    }
    // The format ended inside a conversion: the remainder is shown as text and no argument is
    // taken.
    if (j >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    const std::string_view length = format.substr(lengthStart, j - lengthStart);
    const char conversion = format[j];
    const bool isString = conversion == '@' || conversion == 's';
    const bool isNumber = std::string_view("diuxXo").find(conversion) != std::string_view::npos;
    // No argument is used up here. Flags and field widths end up here too: in "%5d" the 5 is read
    // as the conversion, so "%5" is copied, then "d" as plain text.
    if (!isString && !isNumber) {
      // Not a conversion this log knows: keep the text as written.
      out.append(format.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    i = j + 1;
    if (next >= args.size()) {
      out += "<missing>";
      continue;
    }
    // The argument is taken before the privacy test, so a masked value still uses up its place and
    // later conversions stay matched to theirs.
    const LogArg& arg = args[next++];
    // Unmarked strings are masked but unmarked numbers are shown; private data being on overrides
    // both this and a private marker.
    const bool hidden = !showPrivate && (privacy == Privacy::kPrivate ||
                                         (isString && privacy == Privacy::kUnmarked));
    if (hidden) {
      out += "<private>";
    } else if (isString) {
      appendString(out, arg);
    } else {
      appendNumber(out, arg, length, conversion);
    }
  }
  return out;
}

// Leaves `privateData` alone, and changes nothing when the name is unknown, so fromEnvironment()
// keeps its defaults after a bad value. "info" means the same as "default".
bool LogConfig::parseLevel(std::string_view name, LogConfig* config) {
  if (name == "debug") {
    config->defaultEnabled = true;
    config->debugEnabled = true;
  } else if (name == "default" || name == "info") {
    config->defaultEnabled = true;
    config->debugEnabled = false;
  } else if (name == "error") {
    config->defaultEnabled = false;
    config->debugEnabled = false;
  } else {
    return false;
  }
  return true;
}

LogConfig LogConfig::fromEnvironment() {
  LogConfig config;
  if (const char* level = std::getenv("BV_LOG_LEVEL"); level != nullptr && *level != '\0') {
    if (!parseLevel(level, &config)) {
      std::fprintf(stderr, "BV_LOG_LEVEL=%s is not one of debug, default, error; using default\n",
                   terminalSafe(level).c_str());
    }
  }
  if (const char* priv = std::getenv("BV_LOG_PRIVATE"); priv != nullptr) {
    const std::string_view value(priv);
    config.privateData = value == "1" || value == "true" || value == "yes";
  }
  return config;
}

Log::Log(std::shared_ptr<LogSink> sink, LogConfig config)
    : sink_(std::move(sink)),
      defaultEnabled_(config.defaultEnabled),
      debugEnabled_(config.debugEnabled),
      privateData_(config.privateData) {}

bool Log::isEnabled(LogLevel level) const {
  switch (level) {
    case LogLevel::kError:
      return true;
    case LogLevel::kDefault:
      return defaultEnabled_.load(std::memory_order_relaxed);
    case LogLevel::kDebug:
      return debugEnabled_.load(std::memory_order_relaxed);
  }
  return false;
}

// These are three separate stores: a thread logging meanwhile may see one switch new and another
// still old.
void Log::setConfig(const LogConfig& config) {
  defaultEnabled_.store(config.defaultEnabled, std::memory_order_relaxed);
  debugEnabled_.store(config.debugEnabled, std::memory_order_relaxed);
  privateData_.store(config.privateData, std::memory_order_relaxed);
}

void Log::write(LogLevel level, std::string_view format, std::initializer_list<LogArg> args) const {
  if (!isEnabled(level)) {
    return;
  }
  // The message is a temporary that lives until the sink returns, so a sink that keeps it must
  // copy it.
  sink_->write(level, formatLogMessage(format, std::span<const LogArg>(args.begin(), args.size()),
                                       showsPrivateData()));
}

void StderrLogSink::write(LogLevel level, std::string_view message) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  // localtime_r fills the caller's own struct; localtime would share one static buffer between
  // threads writing at once.
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  line.reserve(message.size() + 64);
  line += stamp;
  char millis[8];
  // Microseconds are cut to milliseconds, not rounded, and padded to three digits: 45678 gives
  // ".045".
  std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(now.tv_usec / 1000));
  line += millis;
  line += " [";
  // Thread names carry volume paths ("pinfeed-reader-%@").
  line += terminalSafe(currentThreadName());
  line += "] ";
  line += logLevelName(level);
  line += ": ";
  line += message;
  line += '\n';
  // One fwrite per line: stdio locks the stream, so lines never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace bv
