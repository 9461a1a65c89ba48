#include "finderd/badge_icons.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "bus/runtime_dir.h"
#include "platform/atomic_file.h"
#include "platform/graphics.h"
#include "platform/unique_fd.h"

namespace bv::finderd {
namespace {

constexpr char kIconNamePrefix[] = "emblem-bv-";
// Room left in a file name for ".png", with a margin.
constexpr size_t kMaxIconName = NAME_MAX - 16;

std::string errnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

bool isAbsolute(const char* path) {
  return path != nullptr && path[0] == '/';
}

// `identifier` quoted for a message, its control characters escaped.
std::string quoted(const std::string& identifier) {
  std::string out = "\"";
  for (const char c : identifier) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Why `identifier` cannot be part of a file name; empty when it can.
std::string identifierProblem(const std::string& identifier) {
  if (identifier.empty()) {
    return "it is empty";
  }
  if (identifier == "." || identifier == "..") {
    return "it is a relative path component";
  }
  for (const char c : identifier) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/') {
      return "it holds a '/'";
    }
    if (byte < 0x20 || byte == 0x7f) {
      return "it holds a control character";
    }
  }
  if (badgeIconName(identifier).size() > kMaxIconName) {
    return "it is too long for a file name";
  }
  return {};
}

// Makes `path` and the directories above it that are missing, new ones with
// `mode` (less the umask). False, with the reason in `error`, when a part is
// not a directory or cannot be made.
bool makeDirectories(const std::string& path, mode_t mode, std::string* error) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string part = path.substr(0, end);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0) {
      const int mkdirError = errno;
      struct stat st {};
      if (mkdirError != EEXIST || ::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "cannot make the directory " + part + ": " +
                 (mkdirError == EEXIST ? "a file that is not a directory is there"
                                       : errnoText(mkdirError));
        return false;
      }
    }
    if (end == std::string::npos) {
      return true;
    }
  }
}

enum class WriteResult { kWritten, kUnchanged, kFailed };

// Reads the file `name` in `dirFd` (a path, with AT_FDCWD) into `out` when it
// is a regular file of at most `limit` bytes (and, given `owner`, owned by
// that user), opened without following a link or waiting on a FIFO or
// device. One byte more than the limit is asked for, so that a file that
// grew meanwhile is not taken for a smaller one.
bool readRegularFile(int dirFd,
                     const std::string& name,
                     size_t limit,
                     std::optional<uid_t> owner,
                     std::string* out) {
  const UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > limit || (owner && st.st_uid != *owner)) {
    return false;
  }
  out->assign(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < out->size()) {
    const ssize_t n = ::read(fd.get(), out->data() + got, out->size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got > limit) {
    return false;
  }
  out->resize(got);
  return true;
}

// Whether the file at `path` holds exactly `bytes`. Only a regular file of
// at most that size is read: whatever else is there (a link, a FIFO,
// /dev/zero) is not the same file and is simply replaced.
bool holdsExactly(const std::string& path, const std::string& bytes) {
  std::string current;
  return readRegularFile(AT_FDCWD, path, bytes.size(), std::nullopt, &current) && current == bytes;
}

// The image cache. A file is named by the key of the pixels it encodes and
// holds kCacheMagic, the hash of the PNG bytes (8 bytes, little endian) and
// the PNG bytes.
constexpr char kCacheMagic[8] = {'B', 'V', 'P', 'N', 'G', 'C', '1', '\n'};
constexpr size_t kCacheHeader = sizeof kCacheMagic + 8;
// The largest PNG the clients take (their own bound), and so the largest
// worth keeping.
constexpr size_t kMaxCachedPng = 1 << 20;

// A 64-bit hash of `bytes` from `seed`: FNV-1a over 8-byte words, each word
// mixed in whole, and a final avalanche. Not for adversaries: the cache is
// the user's own; it tells one drawing from another, and a whole file from
// a damaged one.
uint64_t hash64(std::string_view bytes, uint64_t seed) {
  uint64_t h = seed;
  size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, 8);
    h = (h ^ word) * 0x100000001b3ULL;
  }
  for (; at < bytes.size(); ++at) {
    h = (h ^ static_cast<unsigned char>(bytes[at])) * 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

// The cache file name of the PNG of `image`: 128 bits of its size and
// pixels, with the format's version, in hex.
std::string cacheName(const RenderedImage& image) {
  std::string key = "bv-finderd badge png 1 " + std::to_string(image.width) + "x" +
                    std::to_string(image.height) + " ";
  key.append(reinterpret_cast<const char*>(image.argb.data()),
             image.argb.size() * sizeof(uint32_t));
  char name[40];
  std::snprintf(name, sizeof name, "%016llx%016llx.png",
                static_cast<unsigned long long>(hash64(key, 0xcbf29ce484222325ULL)),
                static_cast<unsigned long long>(hash64(key, 0x84222325cbf29ce4ULL)));
  return name;
}

std::string littleEndian(uint64_t value) {
  std::string out(8, '\0');
  for (size_t i = 0; i < 8; ++i) {
    out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  return out;
}

// The PNG the cache holds under `name`, when the file is one the cache
// wrote and whole; nothing otherwise.
std::optional<std::string> cachedPng(int cacheFd, const std::string& name) {
  std::string file;
  if (!readRegularFile(cacheFd, name, kCacheHeader + kMaxCachedPng, ::geteuid(), &file) ||
      file.size() <= kCacheHeader ||
      file.compare(0, sizeof kCacheMagic, kCacheMagic, sizeof kCacheMagic) != 0) {
    return std::nullopt;
  }
  std::string png = file.substr(kCacheHeader);
  if (file.compare(sizeof kCacheMagic, 8, littleEndian(hash64(png, 0))) != 0) {
    return std::nullopt;
  }
  return png;
}

// The PNG of `image`: from the cache when it holds it, else encoded and
// kept there (a failure to keep it costs the next run an encoding, nothing
// more). False, with the reason in `error`, when it cannot be encoded.
bool pngOf(const RenderedImage& image,
           int cacheFd,
           const std::string& cacheDir,
           std::string* png,
           std::string* error) {
  const std::string name = cacheFd >= 0 ? cacheName(image) : std::string();
  if (cacheFd >= 0) {
    if (std::optional<std::string> cached = cachedPng(cacheFd, name)) {
      *png = std::move(*cached);
      return true;
    }
  }
  if (!encodePng(image, png, error)) {
    return false;
  }
  if (cacheFd >= 0 && png->size() <= kMaxCachedPng) {
    const std::string file =
        std::string(kCacheMagic, sizeof kCacheMagic) + littleEndian(hash64(*png, 0)) + *png;
    (void)writeFileAtomically(cacheDir + "/" + name, file, 0600);
  }
  return true;
}

// Writes `png` to `path`, atomically and readable by all, unless the file
// already holds exactly these bytes.
WriteResult writePngIfChanged(const std::string& png, const std::string& path, std::string* error) {
  if (holdsExactly(path, png)) {
    return WriteResult::kUnchanged;
  }
  if (const int failed = writeFileAtomically(path, png, 0644); failed != 0) {
    *error = "cannot write " + path + ": " + errnoText(failed);
    return WriteResult::kFailed;
  }
  return WriteResult::kWritten;
}

// Opens the directory `name` in `parentFd` (`path` names it in messages),
// making it when it is missing, without following a link. Below the private
// runtime directory everything is the service's own: an entry there that is
// not a directory (a symbolic link above all) is removed and a directory made
// in its place. The descriptor, or -1 with the reason in `error`.
int ownSubdirectory(int parentFd,
                    const std::string& name,
                    const std::string& path,
                    std::string* error) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd =
        ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      return fd;
    }
    const int openError = errno;
    if (openError == ENOENT) {
      if (::mkdirat(parentFd, name.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make the directory " + path + ": " + errnoText(errno);
        return -1;
      }
    } else if (openError == ELOOP || openError == ENOTDIR) {
      if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) {
        *error = "cannot replace " + path + ", which is not a directory: " + errnoText(errno);
        return -1;
      }
    } else {
      *error = "cannot open the directory " + path + ": " + errnoText(openError);
      return -1;
    }
  }
  *error = "cannot make the directory " + path + ": it keeps being replaced";
  return -1;
}

// One place the PNGs go: the directory of each size, or "" where it could
// not be made (the reasons are in the failures already).
struct Destination {
  std::map<int, std::string> dirBySize;
  bool changed = false;
};

// Makes `root` and its directory of each size (`sizeDir` names it); a
// failure goes to `failures`, labelled with `what`. With `ownTree`, `root`'s
// own directory and those of the sizes (one path component each) are the
// service's own, inside its private runtime directory: they are opened
// without following links, and whatever else is in their place is replaced.
Destination prepare(const std::string& what,
                    const std::string& root,
                    const std::string& whyNoRoot,
                    mode_t mode,
                    std::string (*sizeDir)(int),
                    bool ownTree,
                    std::vector<std::string>* failures) {
  Destination destination;
  std::string why;
  if (root.empty() || root[0] != '/') {
    failures->push_back(what + ": " +
                        (!root.empty()       ? root + " is not an absolute path"
                         : whyNoRoot.empty() ? std::string("no directory was given")
                                             : whyNoRoot));
    return destination;
  }
  if (!ownTree) {
    if (!makeDirectories(root, mode, &why)) {
      failures->push_back(what + ": " + why);
      return destination;
    }
    for (const int size : kBadgeIconSizes) {
      const std::string dir = root + "/" + sizeDir(size);
      if (makeDirectories(dir, mode, &why)) {
        destination.dirBySize[size] = dir;
      } else {
        failures->push_back(what + ": " + why);
      }
    }
    return destination;
  }
  const size_t slash = root.rfind('/');
  const std::string parent = slash == 0 ? "/" : root.substr(0, slash);
  if (!makeDirectories(parent, mode, &why)) {
    failures->push_back(what + ": " + why);
    return destination;
  }
  const UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd.valid()) {
    failures->push_back(what + ": cannot open the directory " + parent + ": " + errnoText(errno));
    return destination;
  }
  const UniqueFd rootFd(ownSubdirectory(parentFd.get(), root.substr(slash + 1), root, &why));
  if (!rootFd.valid()) {
    failures->push_back(what + ": " + why);
    return destination;
  }
  for (const int size : kBadgeIconSizes) {
    const std::string dir = root + "/" + sizeDir(size);
    if (UniqueFd(ownSubdirectory(rootFd.get(), sizeDir(size), dir, &why)).valid()) {
      destination.dirBySize[size] = dir;
    } else {
      failures->push_back(what + ": " + why);
    }
  }
  return destination;
}

std::string runtimeSizeDir(int size) {
  return std::to_string(size);
}

std::string themeSizeDir(int size) {
  return std::to_string(size) + "x" + std::to_string(size) + "/emblems";
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    out += out.empty() ? "" : "; ";
    out += part;
  }
  return out;
}

}  // namespace

bool privateDirectory(const std::string& path, std::string* error) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make the directory " + path + ": " + errnoText(errno);
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int openError = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      *error = path + " is a symbolic link, not a directory of ours";
    } else if (openError == ENOTDIR) {
      *error = path + " is not a directory";
    } else {
      *error = "cannot open " + path + ": " + errnoText(openError);
    }
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    *error = "cannot examine " + path + ": " + errnoText(errno);
  } else if (st.st_uid != ::geteuid()) {
    *error = path + " belongs to user " + std::to_string(st.st_uid) + ", not to user " +
             std::to_string(::geteuid());
    ok = false;
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    *error = "cannot make " + path + " private: " + errnoText(errno);
    ok = false;
  }
  ::close(fd);
  return ok;
}

namespace {

// $HOME when it is absolute, else the passwd entry's home; "" for none.
std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); isAbsolute(home)) {
    return home;
  }
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && isAbsolute(found->pw_dir)) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

BadgeIconDirs badgeIconDirsFromEnvironment() {
  BadgeIconDirs dirs;
  std::vector<std::string> problems;

  const std::string runtimeDir = bus::runtimeDirectory(std::getenv("XDG_RUNTIME_DIR"), ::geteuid());
  std::string why;
  if (privateDirectory(runtimeDir, &why)) {
    dirs.runtimeDir = runtimeDir;
  } else {
    problems.push_back(why);
  }

  const std::string home = homeDirectory();
  if (const char* dataHome = std::getenv("XDG_DATA_HOME"); isAbsolute(dataHome)) {
    dirs.dataHome = dataHome;
  } else if (!home.empty()) {
    dirs.dataHome = home + "/.local/share";
  } else {
    problems.push_back("no data directory: XDG_DATA_HOME and HOME are unset or relative");
  }
  std::string cacheHome;
  if (const char* value = std::getenv("XDG_CACHE_HOME"); isAbsolute(value)) {
    cacheHome = value;
  } else if (!home.empty()) {
    cacheHome = home + "/.cache";
  }
  if (cacheHome.empty()) {
    dirs.cacheError = "image cache: XDG_CACHE_HOME and HOME are unset or relative";
  } else if (makeDirectories(cacheHome, 0700, &why) &&
             privateDirectory(cacheHome + "/bv-finderd", &why)) {
    dirs.cacheDir = cacheHome + "/bv-finderd";
  } else {
    dirs.cacheError = "image cache: " + why;
  }
  dirs.error = joined(problems);
  return dirs;
}

std::string badgeIconName(const std::string& identifier) {
  std::string name = kIconNamePrefix + identifier;
  for (char& c : name) {
    if (c == ' ') {
      c = '-';
    }
  }
  return name;
}

std::map<std::string, InstalledBadge> installBadgeIcons(
    const std::map<std::string, RegisteredBadge>& badges,
    const BadgeIconDirs& dirs,
    std::string* error) {
  std::vector<std::string> failures;
  const std::string themeRoot = dirs.dataHome.empty() ? "" : dirs.dataHome + "/icons/hicolor";
  Destination runtime = prepare(
      "badge files", dirs.runtimeDir.empty() ? "" : dirs.runtimeDir + "/" + bus::kBadgeImagesDir,
      dirs.error, 0700, runtimeSizeDir, /*ownTree=*/true, &failures);
  Destination theme = prepare("icon theme", themeRoot, dirs.error, 0755, themeSizeDir,
                              /*ownTree=*/false, &failures);

  if (!dirs.cacheError.empty()) {
    failures.push_back(dirs.cacheError);
  }
  const UniqueFd cacheFd(
      dirs.cacheDir.empty()
          ? -1
          : ::open(dirs.cacheDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));

  std::map<std::string, InstalledBadge> installed;
  std::map<std::string, std::string> identifierByIconName;
  for (const auto& [identifier, badge] : badges) {
    const std::string problem = identifierProblem(identifier);
    if (!problem.empty()) {
      failures.push_back("badge " + quoted(identifier) + " was not installed: " + problem);
      continue;
    }
    if (!badge.image) {
      failures.push_back("badge " + quoted(identifier) + " was not installed: it has no image");
      continue;
    }
    const std::string iconName = badgeIconName(identifier);
    const auto [taken, fresh] = identifierByIconName.emplace(iconName, identifier);
    if (!fresh) {
      failures.push_back("badge " + quoted(identifier) + " was not installed: its icon name " +
                         iconName + " is the one of badge " + quoted(taken->second));
      continue;
    }
    InstalledBadge out;
    out.label = badge.label;
    out.iconName = iconName;
    const std::string fileName = iconName + ".png";
    for (const int size : kBadgeIconSizes) {
      const auto runtimeDir = runtime.dirBySize.find(size);
      const auto themeDir = theme.dirBySize.find(size);
      if (runtimeDir == runtime.dirBySize.end() && themeDir == theme.dirBySize.end()) {
        continue;
      }
      // Drawn and encoded once for both places.
      std::string png;
      std::string why;
      if (!pngOf(badge.image->render(size, size), cacheFd.get(), dirs.cacheDir, &png, &why)) {
        failures.push_back("cannot draw " + fileName + " at " + std::to_string(size) +
                           " px: " + why);
        continue;
      }
      if (runtimeDir != runtime.dirBySize.end()) {
        const std::string path = runtimeDir->second + "/" + fileName;
        if (writePngIfChanged(png, path, &why) == WriteResult::kFailed) {
          failures.push_back(why);
        } else {
          out.pngBySize[static_cast<uint32_t>(size)] = path;
        }
      }
      if (themeDir != theme.dirBySize.end()) {
        const WriteResult result = writePngIfChanged(png, themeDir->second + "/" + fileName, &why);
        if (result == WriteResult::kFailed) {
          failures.push_back(why);
        }
        theme.changed = theme.changed || result == WriteResult::kWritten;
      }
    }
    if (!out.pngBySize.empty()) {
      installed.emplace(identifier, std::move(out));
    }
  }

  // Icon caches (GTK's, Qt's) look at the theme directory's time, not at the
  // directories below it where the files changed.
  if (theme.changed && ::utimensat(AT_FDCWD, themeRoot.c_str(), nullptr, 0) != 0) {
    failures.push_back("cannot update the time of " + themeRoot + ": " + errnoText(errno));
  }
  if (error != nullptr) {
    *error = joined(failures);
  }
  return installed;
}

}  // namespace bv::finderd
