#include "vaultfs/mountinfo.h"

#include <fstream>
#include <sstream>

namespace bv::vaultfs {
namespace {

std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<std::string_view> splitSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t end = line.find(' ', pos);
    const size_t stop = end == std::string_view::npos ? line.size() : end;
    if (stop > pos) {
      fields.push_back(line.substr(pos, stop - pos));
    }
    pos = stop + 1;
  }
  return fields;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::vector<std::string_view> fields = splitSpaces(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") {
      ++separator;
    }
    if (fields.size() < 6 || separator + 2 >= fields.size()) {
      continue;
    }
    MountEntry entry;
    try {
      entry.id = std::stoi(std::string(fields[0]));
    } catch (...) {
      continue;
    }
    entry.device = std::string(fields[2]);
    entry.mountPoint = unescape(fields[4]);
    entry.fsType = unescape(fields[separator + 1]);
    entry.source = unescape(fields[separator + 2]);
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

std::vector<MountEntry> readMountInfo() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return parseMountInfo(text.str());
}

std::optional<MountEntry> topMountAt(const std::vector<MountEntry>& mounts,
                                     std::string_view mountPoint) {
  std::optional<MountEntry> found;
  for (const MountEntry& entry : mounts) {
    if (entry.mountPoint == mountPoint) {
      found = entry;
    }
  }
  return found;
}

}  // namespace bv::vaultfs
