// Any bytes as the arguments of log lines: formatting never crashes, and no
// control character of an argument (C0, DEL, C1 raw or as UTF-8) reaches the
// formatted line; the only line breaks in it are the list's own. The filter
// alone leaves no control character either, keeps text without one as it is,
// and changes nothing it has already filtered.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"
#include "platform/terminal_text.h"
#include "platform/utf8.h"

namespace {

// Format strings of the kinds the extension logs with, each taking strings.
constexpr const char* kFormats[] = {
    "%{public}@",
    "%@",
    "%{public}s",
    "%s",
    "%{private}@",
    "%{public}d",
    "%lu items",
    "🧹 File has invalid/empty pinning status '%{public}@', cleaning up",
    "Error writing paths to temp file %@: %{public}@",
    "readPinfeedWithFileDescriptor: Read error for %{public}@: %{public}s",
    "%{public}@ %{public}@ %{public}@ %{public}@",
    "100%% %{public}@ %q %{public",
};

// The number of control characters in `text`, line breaks apart; the line
// breaks in `*newlines`.
size_t controls(std::string_view text, size_t* newlines) {
  size_t found = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = bv::utf8SequenceLength(text, i);
    if (length == 0) {
      found += c >= 0x80 && c <= 0x9F ? 1 : 0;
      ++i;
      continue;
    }
    if (c == '\n') {
      ++*newlines;
    } else if (c < 0x20 || c == 0x7F ||
               (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F)) {
      ++found;
    }
    i += length;
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string_view format =
      kFormats[input.ConsumeIntegralInRange<size_t>(0, std::size(kFormats) - 1)];
  const bool showPrivate = input.ConsumeBool();
  const bool asList = input.ConsumeBool();
  std::vector<std::string> values;
  for (size_t n = input.ConsumeIntegralInRange<size_t>(0, 4); n > 0; --n) {
    values.push_back(input.ConsumeRandomLengthString(2000));
  }
  values.push_back(input.ConsumeRemainingBytesAsString());

  std::vector<bv::LogArg> args;
  if (asList) {
    args.emplace_back(values);
  } else {
    args.assign(values.begin(), values.end());
  }
  const std::string line = bv::formatLogMessage(format, args, showPrivate);
  size_t newlines = 0;
  if (controls(line, &newlines) != 0) {
    std::abort();
  }
  // A shown list breaks a line before each item and before its end.
  if (newlines > (asList ? values.size() + 1 : 0)) {
    std::abort();
  }
  if (!asList && format == "%{public}@" && line != bv::terminalSafe(values[0])) {
    std::abort();
  }

  for (const std::string& value : values) {
    const std::string shown = bv::terminalSafe(value);
    size_t breaks = 0;
    if (controls(shown, &breaks) != 0 || breaks != 0 || bv::terminalSafe(shown) != shown) {
      std::abort();
    }
    size_t own = 0;
    if (controls(value, &own) == 0 && own == 0 && shown != value) {
      std::abort();
    }
  }
  return 0;
}
