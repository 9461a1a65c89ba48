// Failures of arbitrary names written to the pinning error file: one record
// per failure, each exactly one line, the file ending in a line feed; a name
// without a line break comes out byte for byte, and one with a line break
// reads back as itself by the file's documented encoding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "extension/brindle_vault_finder_sync.h"
#include "extension/testing/quiet_services.h"

namespace {

constexpr char kHeader[] = "Error setting to pinned: ";
constexpr char kDescription[] = ": File does not exist";

// An extension whose shared container is a temporary directory of its own,
// removed when the fuzzer exits.
struct Report {
  Report() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bv-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    container = pattern;
    file = container + "/pinning_errors";
    auto dispatch = std::make_shared<bv::Dispatcher>();
    bv::ExtensionServices services = bv::testing::quietServices(
        dispatch, bv::LogConfig{.defaultEnabled = true, .debugEnabled = true});
    services.container = std::make_shared<bv::FixedSharedContainer>(container);
    object = bv::BrindleVaultFinderSync::create(services);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(instance().container, ignored);
    });
  }
  static Report& instance() {
    static Report* report = new Report();
    return *report;
  }

  std::string container;
  std::string file;
  std::shared_ptr<bv::BrindleVaultFinderSync> object;
};

// The companion application's reading of an entry.
std::optional<std::string> entryAsRead(std::string_view written) {
  if (!written.starts_with("//")) {
    return std::string(written);
  }
  std::string entry;
  for (size_t i = 2; i < written.size(); ++i) {
    if (written[i] != '\\') {
      entry += written[i];
      continue;
    }
    if (++i == written.size()) {
      return std::nullopt;
    }
    switch (written[i]) {
      case 'n':
        entry += '\n';
        break;
      case 'r':
        entry += '\r';
        break;
      case '\\':
        entry += '\\';
        break;
      default:
        return std::nullopt;
    }
  }
  return entry;
}

std::string readAll(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  std::string text(ec ? 0 : size, '\0');
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    return {};
  }
  text.resize(std::fread(text.data(), 1, text.size(), in));
  std::fclose(in);
  return text;
}

}  // namespace

// The input: names separated by NUL bytes (a name never holds one). When its
// first byte is odd, the file starts out holding a cut line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Report& report = Report::instance();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool cutLine = size > 0 && (data[0] & 1) != 0;
  std::vector<std::string> entries;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) {
      end = input.size();
    }
    entries.push_back(std::string(input.substr(start, end - start)) + kDescription);
    start = end + 1;
  }

  unlink(report.file.c_str());
  const std::string before = cutLine ? "Erro" : "";
  if (cutLine) {
    FILE* out = std::fopen(report.file.c_str(), "wb");
    if (out == nullptr || std::fwrite(before.data(), 1, before.size(), out) != before.size()) {
      std::abort();
    }
    std::fclose(out);
  }
  report.object->notifyMainAppOfPinningErrors(entries, "pinned");

  const std::string text = readAll(report.file);
  const std::string expectedStart = cutLine ? before + "\n" : "";
  if (!text.starts_with(expectedStart) || text.empty() || text.back() != '\n') {
    std::abort();
  }
  size_t at = expectedStart.size();
  for (const std::string& entry : entries) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      std::abort();
    }
    const std::string_view line = std::string_view(text).substr(at, end - at);
    if (!line.starts_with(kHeader) || line.find('\r') != std::string_view::npos) {
      std::abort();
    }
    const std::string_view written = line.substr(std::string_view(kHeader).size());
    if (entry.find_first_of("\n\r") == std::string::npos) {
      if (written != entry) {
        std::abort();
      }
    } else if (entryAsRead(written) != entry) {
      std::abort();
    }
    at = end + 1;
  }
  if (at != text.size()) {
    std::abort();
  }
  return 0;
}
