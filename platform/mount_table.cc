#include "platform/mount_table.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/file_url.h"

namespace bv {
namespace {

// mountinfo escapes blanks, tabs, line feeds and backslashes as \ooo.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '7' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') {
      ++i;
    }
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') {
      ++i;
    }
    if (i > start) {
      fields.push_back(line.substr(start, i - start));
    }
  }
  return fields;
}

std::string statfsTypeName(std::string_view type) {
  if (type == "cifs" || type == "smb3") {
    return "smbfs";
  }
  return std::string(type);
}

}  // namespace

std::vector<MountEntry> parseMountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // id parent major:minor root mountpoint options [optional...] - type source superoptions
    const std::vector<std::string_view> fields = splitFields(line);
    size_t separator = 0;
    for (size_t i = 6; i < fields.size(); ++i) {
      if (fields[i] == "-") {
        separator = i;
        break;
      }
    }
    if (fields.size() < 7 || separator == 0 || separator + 2 >= fields.size()) {
      continue;
    }
    MountEntry entry;
    if (std::from_chars(fields[0].begin(), fields[0].end(), entry.mountId).ec != std::errc()) {
      continue;
    }
    const std::string_view dev = fields[2];
    const size_t colon = dev.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view majorText = dev.substr(0, colon);
    const std::string_view minorText = dev.substr(colon + 1);
    if (std::from_chars(majorText.begin(), majorText.end(), entry.devMajor).ec != std::errc() ||
        std::from_chars(minorText.begin(), minorText.end(), entry.devMinor).ec != std::errc()) {
      continue;
    }
    entry.mountPoint = unescape(fields[4]);
    entry.typeName = statfsTypeName(unescape(fields[separator + 1]));
    entry.source = unescape(fields[separator + 2]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<MountEntry> ProcMountTable::mountedVolumes() const {
  std::ifstream in(mountinfoPath_);
  if (!in) {
    return {};
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  return parseMountinfo(buffer.str());
}

std::optional<FilesystemInfo> ProcMountTable::statfs(const std::string& path) const {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  const unsigned major = ::major(st.st_dev);
  const unsigned minor = ::minor(st.st_dev);
  const MountEntry* best = nullptr;
  const MountEntry* sameDevice = nullptr;
  const std::vector<MountEntry> entries = mountedVolumes();
  for (const MountEntry& entry : entries) {
    if (entry.devMajor != major || entry.devMinor != minor) {
      continue;
    }
    sameDevice = &entry;
    if (pathIsOnVolume(path, entry.mountPoint) &&
        (best == nullptr || entry.mountPoint.size() >= best->mountPoint.size())) {
      best = &entry;
    }
  }
  // A path reached through a link may not lie under its mount point by text;
  // the device still names the filesystem.
  if (best == nullptr) {
    best = sameDevice;
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  return FilesystemInfo{best->typeName, best->source};
}

}  // namespace bv
