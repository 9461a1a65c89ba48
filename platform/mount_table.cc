/*
 * Parses the kernel's mountinfo text into entries and finds the filesystem that holds a path. The
 * constructor settles how ProcMountTable works: with a watched descriptor, current() polls it and
 * keeps the parsed table until a change is reported; without one, the file is read at every call.
 * mountedVolumes() and statfs() both start from current() and search the immutable table it
 * returns after the lock is released. A file that cannot be read gives a null table, which they
 * turn into an empty list or nullopt.
 */
#include "platform/mount_table.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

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
      // Three octal digits make one byte: "\040" is (0 << 6) | (4 << 3) | 0 = 32, a blank. A
      // backslash without three such digits after it is copied unchanged.
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Runs of blanks count as one separator, so no field is empty. The views point into `line` and are
// valid as long as its text is.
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
    // For a last line without a line feed this steps past the end of the text, which ends the
    // loop.
    pos = end + 1;
    // id parent major:minor root mountpoint options [optional...] - type source superoptions
    const std::vector<std::string_view> fields = splitFields(line);
    // Six fixed fields are followed by a varying number of optional ones, so the type and source
    // can be found only relative to the "-". The search starts at 6, which leaves 0 free to mean
    // that none was found.
    size_t separator = 0;
    for (size_t i = 6; i < fields.size(); ++i) {
      if (fields[i] == "-") {
        separator = i;
        break;
      }
    }
    // The type and the source must both follow the separator; the super options after them are not
    // needed.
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
    // Unescaping has to wait until the line is split: a mount point "/mnt/my\040disk" is one
    // field, but would fall into two if its blank were restored first.
    entry.mountPoint = unescape(fields[4]);
    entry.typeName = statfsTypeName(unescape(fields[separator + 1]));
    entry.source = unescape(fields[separator + 2]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

// Opens `path` for watching when it is a mountinfo file of procfs, the only
// kind that reports changes; -1 otherwise.
int openWatched(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1) != "mountinfo") {
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct statfs fs {};
  // The check is made on the open descriptor, so it speaks of the very file that will be polled,
  // whatever the path names later.
  if (::fstatfs(fd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The whole of an open file from its start; nullopt when a read fails.
std::optional<std::string> readFrom(int fd) {
  std::string text;
  size_t used = 0;
  for (;;) {
    // Makes room for 16384 more bytes after those already read. One read may return less than
    // asked, so the loop goes on until a read returns 0.
    text.resize(used + 16384);
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    used += static_cast<size_t>(n);
  }
  // Drops the unused room left by the last resize.
  text.resize(used);
  return text;
}

}  // namespace

std::optional<std::vector<MountEntry>> readMountinfo(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  // The descriptor is closed before the result is examined, so the failing return does not leak
  // it.
  const std::optional<std::string> text = readFrom(fd);
  ::close(fd);
  if (!text) {
    return std::nullopt;
  }
  return parseMountinfo(*text);
}

// `watched_` is opened from the member, because the parameter has been moved from by then. This
// relies on `mountinfoPath_` being declared before `watched_`.
ProcMountTable::ProcMountTable(std::string mountinfoPath)
    : mountinfoPath_(std::move(mountinfoPath)), watched_(openWatched(mountinfoPath_)) {}

ProcMountTable::~ProcMountTable() {
  if (watched_ >= 0) {
    ::close(watched_);
  }
}

std::shared_ptr<const ProcMountTable::Table> ProcMountTable::read() const {
  std::optional<std::string> text;
  if (watched_ >= 0) {
    // The previous read left the offset at the end of the file; without the rewind the next one
    // would return no text.
    if (::lseek(watched_, 0, SEEK_SET) == 0) {
      text = readFrom(watched_);
    }
  } else if (const int fd = ::open(mountinfoPath_.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    text = readFrom(fd);
    ::close(fd);
  }
  if (!text) {
    return nullptr;
  }
  auto table = std::make_shared<Table>();
  table->entries = parseMountinfo(*text);
  table->byDevice.reserve(table->entries.size());
  for (size_t i = 0; i < table->entries.size(); ++i) {
    const MountEntry& entry = table->entries[i];
    // Positions are stored rather than pointers, and makedev() builds the number in the form that
    // stat reports in `st_dev`, so that statfs() can compare the two.
    table->byDevice.emplace_back(::makedev(entry.devMajor, entry.devMinor), i);
  }
  // Pairs sort by device, then by position: mount order among equals.
  std::sort(table->byDevice.begin(), table->byDevice.end());
  return table;
}

std::shared_ptr<const ProcMountTable::Table> ProcMountTable::current() const {
  // No change reports come for such a file, so nothing is kept and the lock is not needed.
  if (watched_ < 0) {
    return read();
  }
  MutexLock lock(mu_);
  pollfd watch{watched_, POLLPRI, 0};
  int ready = 0;
  do {
    ready = ::poll(&watch, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // A poll that fails counts as a change: the file is read again.
  const bool changed = ready < 0 || (watch.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0;
  // The report is consumed before the read, so a change made during the
  // read is reported to the next call.
  if (changed || !table_) {
    // A failed read stores null, which makes the next call try again even if no further change is
    // reported.
    table_ = read();
  }
  // The caller gets its own reference, so a table replaced by another thread stays alive until its
  // last user is done.
  return table_;
}

std::vector<MountEntry> ProcMountTable::mountedVolumes() const {
  const std::shared_ptr<const Table> table = current();
  return table ? table->entries : std::vector<MountEntry>();
}

std::optional<FilesystemInfo> ProcMountTable::statfs(const std::string& path) const {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  // Fetched after the stat, so the table is no older than the device number looked up in it.
  const std::shared_ptr<const Table> table = current();
  if (!table) {
    return std::nullopt;
  }
  // Position 0 makes this the smallest possible pair for the device, so the search lands on its
  // first entry. With (40,2), (40,5), (41,0) and device 40 it finds (40,2), and the loop stops at
  // 41.
  const auto first = std::lower_bound(table->byDevice.begin(), table->byDevice.end(),
                                      std::pair<dev_t, size_t>(st.st_dev, 0));
  const MountEntry* best = nullptr;
  const MountEntry* sameDevice = nullptr;
  for (auto it = first; it != table->byDevice.end() && it->first == st.st_dev; ++it) {
    const MountEntry& entry = table->entries[it->second];
    // Overwritten on every turn, so it ends as the last entry mounted from this device.
    sameDevice = &entry;
    // With "/a" and "/a/b" on one device, the path "/a/b/c" goes to "/a/b", the longer. The >=
    // lets the later of two equal mount points win, as it covers the earlier.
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
