/*
 * Resolves a relative path to a directory descriptor and a final name, then runs the filesystem
 * call on that pair. item() splits off the last component and lets openDirectory() resolve the
 * rest, with one openat2() call or, where that is unusable, with walk(). Failures travel as errno:
 * the error of a root that did not open is kept and reported by later lookups, and a failed Item
 * passes its stored error to the call that uses it. The two flags that choose the resolver are
 * shared by all trees in the process.
 */
#include "vaultfs/backing_tree.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace bv::vaultfs {
namespace {

// Cleared once openat2() turns out to be missing (or refused by a seccomp
// filter); from then on every path is walked one component at a time.
std::atomic<bool> openat2Usable{true};
// Kept apart from openat2Usable, so that switching the forced walk off again does not lose what
// was learned about the kernel.
std::atomic<bool> walkForced{false};

std::string procPathOf(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The item itself, opened O_PATH without following it, and its status.
int openPath(const BackingTree::Item& item, struct stat* st) {
  if (!item) {
    errno = item.error();
    return -1;
  }
  // O_PATH does not open the item for I/O, so a FIFO cannot block here. With O_NOFOLLOW a symlink
  // yields a descriptor of the link itself, which is why callers check st_mode before acting.
  const int fd = ::openat(item.dir(), item.name(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  if (::fstat(fd, st) != 0) {
    // close() may overwrite errno, so the fstat() error is carried across it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

std::string BackingTree::procPath(int dir, std::string_view name) {
  std::string out = procPathOf(dir);
  out.push_back('/');
  out.append(name);
  return out;
}

std::string BackingTree::Item::procPath() const {
  return BackingTree::procPath(dir_, name_);
}

BackingTree::BackingTree(std::string root) : root_(std::move(root)) {
  rootFd_ = Fd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd_.valid()) {
    rootError_ = errno;
  }
}

void BackingTree::forceComponentWalk(bool on) {
  walkForced = on;
}

int BackingTree::openDirectory(std::string_view path, int flags) const {
  if (!rootFd_.valid()) {
    errno = rootError_;
    return -1;
  }
  flags |= O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (path.empty()) {
    // openat() rejects an empty path, so the root is opened again as ".". The caller gets a
    // descriptor of its own to close, not rootFd_.
    return ::openat(rootFd_.get(), ".", flags);
  }
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  if (openat2Usable && !walkForced) {
    // The view may be a prefix of a longer path, as when item() passes "a/b" out of "a/b/c", so
    // the system call needs a terminated copy.
    const std::string relative(path);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // `attempt` runs from 0 to 16, so there are at most 17 calls. EAGAIN on the last one falls
    // through to the next check and is returned to the caller.
    for (int attempt = 0;; ++attempt) {
      const long fd = ::syscall(SYS_openat2, rootFd_.get(), relative.c_str(), &how, sizeof(how));
      if (fd >= 0) {
        return static_cast<int>(fd);
      }
      // EAGAIN: a rename raced with the lookup, which the kernel will not
      // vouch for; try again.
      if (errno == EAGAIN && attempt < 16) {
        continue;
      }
      // Other errors are the answer for this path, not a sign that the call is unavailable, so
      // they do not switch the resolver.
      if (errno != ENOSYS && errno != EPERM) {
        return -1;
      }
      openat2Usable = false;
      break;
    }
  }
#endif
  return walk(path, flags);
}

// `current` owns the directory reached so far; `at` is the descriptor the next step starts from,
// at first the borrowed root. For "a/b", a is opened with O_PATH from the root, then b from a with
// the caller's flags.
int BackingTree::walk(std::string_view path, int flags) const {
  Fd current;
  int at = rootFd_.get();
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string component(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (component.empty() || component == ".") {
      continue;
    }
    if (component == "..") {
      errno = EXDEV;  // as openat2() answers a step out of the root
      return -1;
    }
    // O_PATH with O_NOFOLLOW opens a symlink itself, which O_DIRECTORY then
    // refuses (ENOTDIR); the last step opens with the caller's flags.
    const int stepFlags = path.empty() ? flags : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int next = ::openat(at, component.c_str(), stepFlags);
    if (next < 0) {
      return -1;
    }
    current = Fd(next);
    at = next;
  }
  // No step was opened, as for "." or "./", so the path means the root itself.
  if (!current.valid()) {
    return ::openat(rootFd_.get(), ".", flags);
  }
  return current.release();
}

BackingTree::Item BackingTree::item(std::string_view path) const {
  Item out;
  if (!rootFd_.valid()) {
    out.error_ = rootError_;
    return out;
  }
  if (path.empty()) {
    // Borrowed: owned_ stays empty so that the Item does not close the root. Such an Item must not
    // outlive its tree.
    out.dir_ = rootFd_.get();
    out.name_ = ".";
    return out;
  }
  // For "a/b/c" the last slash is at 3: the name is "c" and the directory to resolve is "a/b".
  const size_t slash = path.rfind('/');
  out.name_ = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (out.name_.empty() || out.name_ == "." || out.name_ == "..") {
    out.error_ = EINVAL;  // never a name the kernel sends
    return out;
  }
  if (slash == std::string_view::npos) {
    out.dir_ = rootFd_.get();
    return out;
  }
  out.owned_ = Fd(openDirectory(path.substr(0, slash), O_PATH));
  if (!out.owned_.valid()) {
    out.error_ = errno;
    return out;
  }
  out.dir_ = out.owned_.get();
  return out;
}

int BackingTree::stat(const Item& item, struct stat* st) {
  if (!item) {
    errno = item.error();
    return -1;
  }
  return ::fstatat(item.dir(), item.name(), st, AT_SYMLINK_NOFOLLOW);
}

int BackingTree::chmod(const Item& item, mode_t mode) {
  struct stat st {};
  const Fd fd(openPath(item, &st));
  if (!fd.valid()) {
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    errno = EOPNOTSUPP;  // as fchmodat(AT_SYMLINK_NOFOLLOW) answers
    return -1;
  }
  // Going through the descriptor changes the very file whose type was just checked, even if its
  // name has been replaced since. fchmod() would not do, as it fails with EBADF on an O_PATH
  // descriptor.
  return ::chmod(procPathOf(fd.get()).c_str(), mode);
}

int BackingTree::truncate(const Item& item, off_t size) {
  struct stat st {};
  const Fd fd(openPath(item, &st));
  if (!fd.valid()) {
    return -1;
  }
  // A symlink arrives here as itself and gets EINVAL, like a FIFO or a device.
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  return ::truncate(procPathOf(fd.get()).c_str(), size);
}

int BackingTree::open(const Item& item, int flags, mode_t mode) {
  if (!item) {
    errno = item.error();
    return -1;
  }
  return ::openat(item.dir(), item.name(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

ssize_t BackingTree::getAttribute(std::string_view path,
                                  const char* name,
                                  void* value,
                                  size_t size) const {
  const Item at = item(path);
  if (!at) {
    errno = at.error();
    return -1;
  }
  // The path names a descriptor number, so `at` has to stay alive, holding the directory open,
  // until the call returns. The other attribute calls rely on the same.
  return ::lgetxattr(at.procPath().c_str(), name, value, size);
}

int BackingTree::setAttribute(std::string_view path,
                              const char* name,
                              const void* value,
                              size_t size,
                              int flags) const {
  const Item at = item(path);
  if (!at) {
    errno = at.error();
    return -1;
  }
  return ::lsetxattr(at.procPath().c_str(), name, value, size, flags);
}

int BackingTree::removeAttribute(std::string_view path, const char* name) const {
  const Item at = item(path);
  if (!at) {
    errno = at.error();
    return -1;
  }
  return ::lremovexattr(at.procPath().c_str(), name);
}

ssize_t BackingTree::listAttributes(std::string_view path, char* list, size_t size) const {
  const Item at = item(path);
  if (!at) {
    errno = at.error();
    return -1;
  }
  return ::llistxattr(at.procPath().c_str(), list, size);
}

}  // namespace bv::vaultfs
