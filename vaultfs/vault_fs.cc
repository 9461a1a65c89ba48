/*
 * Serves a FUSE mount that mirrors a backing directory, gives its items a status attribute and
 * offers a feed of status changes as a file in the root. The kernel's requests enter through the
 * table from operations(), which finds the VaultFs in the request's user data; a handler turns the
 * node id into a path with nodes_, acts on the backing item through tree_ and replies. Removals
 * and renames are passed to nodes_ and pinning_ only after the backing call succeeded, so that
 * names and statuses follow the disk. A status request goes from setxattr() to pinning_, whose
 * callback publishes to feed_. start() must run before requests are served, because it creates
 * pinning_, which handlers use without a check.
 */
#include "vaultfs/vault_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "feed/pinfeed_format.h"

namespace bv::vaultfs {
namespace {

// Attributes and names may be cached by the kernel this long. Status
// attributes are never cached: the kernel asks for every attribute read.
constexpr double kCacheSeconds = 1.0;

// The cast is unchecked: the session must have been created with a VaultFs pointer as its user
// data.
VaultFs& self(fuse_req_t req) {
  return *static_cast<VaultFs*>(fuse_req_userdata(req));
}

// Takes the result of a system call that has just returned. Nothing that may change errno can
// stand between that call and this one.
void replyErrno(fuse_req_t req, int result) {
  fuse_reply_err(req, result == 0 ? 0 : errno);
}

// Names with this prefix belong to the daemon. Callers of the mount cannot set them, and reading,
// listing or removing them behaves as if they did not exist.
bool isPrivateAttribute(std::string_view name) {
  return name.starts_with(kPrivateAttributePrefix);
}

// Answers an attribute read of `value` for a caller buffer of `size` bytes
// (0: the caller asks for the size only).
void replyAttributeValue(fuse_req_t req, std::string_view value, size_t size) {
  if (size == 0) {
    fuse_reply_xattr(req, value.size());
  } else if (value.size() > size) {
    // "pinned" has 6 bytes: a buffer of 5 gets ERANGE, one of 6 or more gets the 6 bytes without a
    // closing NUL.
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, value.data(), value.size());
  }
}

// An open directory: the stream and the entry read but not yet handed out.
struct DirHandle {
  // Owned by the handle, together with the descriptor inside it; closedir() ends both.
  DIR* dir = nullptr;
  // Where the stream stands for the kernel: the position after the last entry handed out or
  // skipped.
  off_t offset = 0;
  // Points into the stream's own storage, so it is valid only until the next readdir(), seek or
  // close on `dir`.
  dirent* pending = nullptr;
  // Remembered from opendir(), because the feed's name is hidden in the root only.
  bool isRoot = false;
};

// Only for handles made by opendir(). For open files the same field holds a descriptor, and for
// the feed a subscriber id.
DirHandle* dirHandle(fuse_file_info* fi) {
  // The kernel hands back the pointer stored in fh at opendir.
  return reinterpret_cast<DirHandle*>(  // NOLINT(performance-no-int-to-ptr)
      static_cast<uintptr_t>(fi->fh));
}

}  // namespace

// Members are initialised in the order of their declaration, so config_ has to stay declared ahead
// of tree_ and feed_, which read it. pinning_ stays empty until start().
VaultFs::VaultFs(VaultConfig config)
    : config_(std::move(config)), tree_(config_.backingRoot), feed_(config_.feedQueue) {}

VaultFs::~VaultFs() = default;

// The callback keeps `this`, so the object must stay at its address for as long as pinning_ lives.
// Every status that pinning_ announces goes to the feed through it.
void VaultFs::start() {
  pinning_ = std::make_unique<PinningModel>(
      tree_, config_.delay,
      [this](std::string_view path, std::string_view status) { feed_.publish(path, status); });
}

// Runs in the FUSE handshake, ahead of the file requests. The umask belongs to the whole process,
// which is why mknod(), mkdir() and create() apply the caller's mask to the mode themselves.
void VaultFs::init(fuse_conn_info* conn) {
  // The kernel masks the mode of a new item with the caller's umask before it
  // asks (FUSE_CAP_DONT_MASK off); the process's own umask must not mask it
  // again. Set here, when the kernel connects: whatever main() made before
  // (the control socket sets its own mask anyway) kept the usual one.
  conn->want &= ~FUSE_CAP_DONT_MASK;
  ::umask(0);
}

// Only the exact name directly in the root is reserved; a file of that name in a subdirectory is
// an ordinary one.
bool VaultFs::isReserved(fuse_ino_t parent, const char* name) {
  return parent == NodeTable::kRoot && std::strcmp(name, pinfeed::kFeedFileName) == 0;
}

// The feed has no backing item, so its attributes are made up. The size stays 0, which does not
// stop readers because open() turns on direct I/O; the mode matches the refusal of write access
// there.
struct stat VaultFs::feedAttributes() const {
  struct stat st {};
  st.st_ino = kFeedNode;
  st.st_mode = S_IFREG | 0444;
  st.st_nlink = 1;
  st.st_uid = ::geteuid();
  st.st_gid = ::getegid();
  st.st_blksize = 4096;
  // All three times are the moment of mounting in whole seconds. They do not move when records are
  // published, so they cannot be used to notice news.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(mountedAt_.time_since_epoch()).count();
  st.st_atim.tv_sec = st.st_mtim.tv_sec = st.st_ctim.tv_sec = static_cast<time_t>(seconds);
  return st;
}

// Each entry reply that reaches the kernel gives it one reference to the node, which
// nodes_.lookup() counts and forget() later takes back. When the reply fails, the reference is
// returned at once, or the node would never be freed.
void VaultFs::replyEntry(fuse_req_t req,
                         fuse_ino_t parent,
                         const char* name,
                         const struct stat& st) {
  fuse_entry_param entry{};
  entry.attr = st;
  // The identity taken from `st` ties the node to the item and not just to its name: a second hard
  // link finds the node the first one has.
  const std::optional<NodeId> id = nodes_.lookup(parent, name, ItemIdentity::of(st));
  if (!id) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  entry.ino = *id;
  entry.attr_timeout = kCacheSeconds;
  entry.entry_timeout = kCacheSeconds;
  if (fuse_reply_entry(req, &entry) != 0) {
    nodes_.forget(*id, 1);  // the kernel never saw it
  }
}

// Last step of mknod(), mkdir() and symlink(): gives the new item to the caller and replies.
// `type` holds the file type bits that were asked for. The check, the change of owner and the
// attributes all go through one descriptor, so they concern the same inode whatever happens to the
// name.
void VaultFs::replyMadeEntry(fuse_req_t req,
                             fuse_ino_t parent,
                             const char* name,
                             const BackingTree::Item& item,
                             mode_t type) {
  // The item itself, not what may have taken its name meanwhile: whoever can
  // write the directory could put a symlink or a hard link to another file
  // there, which the daemon (as root) must not give away.
  const Fd made(::openat(item.dir(), item.name(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!made.valid() || ::fstat(made.get(), &st) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  // The daemon creates as root; the item belongs to whoever asked for it.
  const bool ours = (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid() &&
                    (S_ISDIR(st.st_mode) || st.st_nlink == 1);
  if (::geteuid() == 0 && ours) {
    const fuse_ctx* caller = fuse_req_ctx(req);
    // The descriptor is O_PATH, which fchown() rejects, so the empty path with AT_EMPTY_PATH names
    // the open item itself. The attributes are read again afterwards, since the kernel will cache
    // the owner from this reply.
    if (::fchownat(made.get(), "", caller->uid, caller->gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) ==
        0) {
      ::fstat(made.get(), &st);
    }
    // Else it keeps root's ownership; the operation itself succeeded.
  }
  replyEntry(req, parent, name, st);
}

// Common entry check of the calls that create something. An empty result means that the error has
// been sent already: the caller must return without a second reply.
std::optional<BackingTree::Item> VaultFs::newItem(fuse_req_t req,
                                                  fuse_ino_t parent,
                                                  const char* name) {
  const std::optional<std::string> path = nodes_.childPath(parent, name);
  if (isReserved(parent, name) || !path) {
    // An unknown parent gives ENOENT even for the reserved name; EPERM is left for a reserved name
    // whose parent is known.
    fuse_reply_err(req, path ? EPERM : ENOENT);
    return std::nullopt;
  }
  BackingTree::Item item = tree_.item(*path);
  if (!item) {
    fuse_reply_err(req, item.error());
    return std::nullopt;
  }
  return item;
}

void VaultFs::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (isReserved(parent, name)) {
    // With the feed switched off its name stays reserved, so a backing file of that name does not
    // show through either.
    if (!config_.feed) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    fuse_entry_param entry{};
    // The feed has a fixed id and is answered without nodes_, so no reference is counted for it
    // here.
    entry.ino = kFeedNode;
    entry.attr = feedAttributes();
    entry.attr_timeout = kCacheSeconds;
    entry.entry_timeout = kCacheSeconds;
    fuse_reply_entry(req, &entry);
    return;
  }
  const std::optional<std::string> path = nodes_.childPath(parent, name);
  if (!path) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st {};
  if (BackingTree::stat(tree_.item(*path), &st) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  replyEntry(req, parent, name, st);
}

// `count` is the number of references the kernel gives back, often more than one. No reply is sent
// here, because one request may carry many nodes; operations() ends the request.
void VaultFs::forget(fuse_ino_t ino, uint64_t count) {
  nodes_.forget(ino, count);
}

// Tries the sources from the surest to the last resort: made-up attributes for the feed, then the
// caller's open handle, then the path, then any descriptor still open for the node.
void VaultFs::getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  struct stat st {};
  if (isFeed(ino)) {
    st = feedAttributes();
  } else if (fi != nullptr) {
    // The handle goes before the name: the file may have been renamed or unlinked since it was
    // opened, and the descriptor still means the right one.
    if (::fstat(static_cast<int>(fi->fh), &st) != 0) {
      fuse_reply_err(req, errno);
      return;
    }
  } else if (const std::optional<std::string> path = nodes_.path(ino)) {
    if (BackingTree::stat(tree_.item(*path), &st) != 0) {
      fuse_reply_err(req, errno);
      return;
    }
  } else {
    // No name any more, e.g. fstat() of a file unlinked while open.
    const int fd = nodes_.duplicateOpenFd(ino);
    // The error is kept before close(), which may overwrite errno. The duplicate belongs to this
    // call and has to be closed on success and on failure alike.
    const int error = fd < 0 ? ENOENT : ::fstat(fd, &st) != 0 ? errno : 0;
    if (fd >= 0) {
      ::close(fd);
    }
    if (error != 0) {
      fuse_reply_err(req, error);
      return;
    }
  }
  fuse_reply_attr(req, &st, kCacheSeconds);
}

// Works either on a descriptor (`fd` >= 0) or on an item reached by name, never on both; each step
// below picks the matching call. The steps are not undone: if a later one fails, the caller gets
// its error and the earlier ones stay in force.
void VaultFs::setattr(fuse_req_t req,
                      fuse_ino_t ino,
                      struct stat* attr,
                      int toSet,
                      fuse_file_info* fi) {
  if (isFeed(ino)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  const std::optional<std::string> path = nodes_.path(ino);
  // Without a handle or a name (fchmod() of a file unlinked while open), any
  // open descriptor of the node serves.
  int owned = fi == nullptr && !path ? nodes_.duplicateOpenFd(ino) : -1;
  // Closes the duplicate on every return path. It watches `owned` and not `fd`, because the
  // descriptor of a handle stays open until release().
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  } closer{owned};
  const int fd = fi != nullptr ? static_cast<int>(fi->fh) : owned;
  if (fd < 0 && !path) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  // Without a descriptor, the item is reached by name beneath the backing
  // root, and no call follows it should it be a symlink.
  const BackingTree::Item item = fd < 0 ? tree_.item(*path) : BackingTree::Item();
  if (fd < 0 && !item) {
    fuse_reply_err(req, item.error());
    return;
  }

  // Reports errno as the failing call left it, so it has to be the first thing done after the
  // failure.
  auto fail = [req]() { fuse_reply_err(req, errno); };
  if ((toSet & FUSE_SET_ATTR_MODE) != 0) {
    if ((fd >= 0 ? ::fchmod(fd, attr->st_mode) : BackingTree::chmod(item, attr->st_mode)) != 0) {
      return fail();
    }
  }
  if ((toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
    // An id of -1 tells chown to leave that half alone. With only the group requested, uid is -1
    // and the owner stays.
    const uid_t uid = (toSet & FUSE_SET_ATTR_UID) != 0 ? attr->st_uid : static_cast<uid_t>(-1);
    const gid_t gid = (toSet & FUSE_SET_ATTR_GID) != 0 ? attr->st_gid : static_cast<gid_t>(-1);
    if ((fd >= 0 ? ::fchown(fd, uid, gid)
                 : ::fchownat(item.dir(), item.name(), uid, gid, AT_SYMLINK_NOFOLLOW)) != 0) {
      return fail();
    }
  }
  if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
    if ((fd >= 0 ? ::ftruncate(fd, attr->st_size) : BackingTree::truncate(item, attr->st_size)) !=
        0) {
      return fail();
    }
  }
  // The times come after the size because truncating sets the modification time itself and would
  // overwrite the one asked for.
  if ((toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0) {
    // Both start as "leave alone". A request for the modification time only changes times[1], and
    // the access time stays as it is.
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    // The NOW flag is tested first, since it comes along with the plain flag and the time in
    // `attr` is then not the one to use.
    if ((toSet & FUSE_SET_ATTR_ATIME_NOW) != 0) {
      times[0].tv_nsec = UTIME_NOW;
    } else if ((toSet & FUSE_SET_ATTR_ATIME) != 0) {
      times[0] = attr->st_atim;
    }
    if ((toSet & FUSE_SET_ATTR_MTIME_NOW) != 0) {
      times[1].tv_nsec = UTIME_NOW;
    } else if ((toSet & FUSE_SET_ATTR_MTIME) != 0) {
      times[1] = attr->st_mtim;
    }
    if ((fd >= 0 ? ::futimens(fd, times)
                 : ::utimensat(item.dir(), item.name(), times, AT_SYMLINK_NOFOLLOW)) != 0) {
      return fail();
    }
  }
  // Read back from the item instead of copied from `attr`: the kernel caches this reply, and the
  // backing filesystem may have adjusted modes or times.
  struct stat st {};
  if ((fd >= 0 ? ::fstat(fd, &st) : BackingTree::stat(item, &st)) != 0) {
    return fail();
  }
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void VaultFs::readlink(fuse_req_t req, fuse_ino_t ino) {
  const std::optional<std::string> path = nodes_.path(ino);
  if (!path) {
    // The feed has no path in nodes_, so it ends up here too; for something that exists but is no
    // symlink, readlink() gives EINVAL.
    fuse_reply_err(req, isFeed(ino) ? EINVAL : ENOENT);
    return;
  }
  const BackingTree::Item item = tree_.item(*path);
  if (!item) {
    fuse_reply_err(req, item.error());
    return;
  }
  // readlinkat() does not terminate its result. It may fill PATH_MAX bytes, and the one byte more
  // keeps room for the NUL even then.
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t size = ::readlinkat(item.dir(), item.name(), target.data(), target.size() - 1);
  if (size < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  target[static_cast<size_t>(size)] = '\0';
  fuse_reply_readlink(req, target.data());
}

void VaultFs::mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  const std::optional<BackingTree::Item> item = newItem(req, parent, name);
  if (!item) {
    return;
  }
  // The kernel masked the mode with the caller's umask already, unless it
  // left that to the filesystem; masking again changes nothing.
  mode &= ~fuse_req_ctx(req)->umask;
  if (::mknodat(item->dir(), item->name(), mode, rdev) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  // A mode without type bits means a regular file to mknod: 0644 is checked as S_IFREG, while
  // S_IFIFO | 0600 is checked as S_IFIFO.
  replyMadeEntry(req, parent, name, *item, (mode & S_IFMT) != 0 ? mode & S_IFMT : S_IFREG);
}

void VaultFs::mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  const std::optional<BackingTree::Item> item = newItem(req, parent, name);
  if (!item) {
    return;
  }
  // An existing item of this name, a symlink included, makes the call fail with EEXIST, so only a
  // new directory goes on to the change of owner.
  if (::mkdirat(item->dir(), item->name(), mode & ~fuse_req_ctx(req)->umask) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  replyMadeEntry(req, parent, name, *item, S_IFDIR);
}

// The feed's name cannot be deleted: EPERM.
void VaultFs::unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  removeEntry(req, parent, name, EPERM, 0);
}

// For rmdir() the feed is simply not a directory, hence ENOTDIR.
void VaultFs::rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  removeEntry(req, parent, name, ENOTDIR, AT_REMOVEDIR);
}

// Shared by unlink() and rmdir(), which differ in the flag for unlinkat() and in the error for the
// feed's name.
void VaultFs::removeEntry(fuse_req_t req,
                          fuse_ino_t parent,
                          const char* name,
                          int reservedError,
                          int flags) {
  const std::optional<std::string> path = nodes_.childPath(parent, name);
  if (isReserved(parent, name) || !path) {
    fuse_reply_err(req, path ? reservedError : ENOENT);
    return;
  }
  const BackingTree::Item item = tree_.item(*path);
  if (!item || ::unlinkat(item.dir(), item.name(), flags) != 0) {
    // With an unusable item unlinkat() was never called and errno means nothing, so the item's own
    // error is sent.
    fuse_reply_err(req, item ? errno : item.error());
    return;
  }
  // Only now that the backing item is gone: after a failed removal the node must keep its name and
  // the item its pinning.
  nodes_.unlinked(parent, name);
  pinning_->removed(*path);
  fuse_reply_err(req, 0);
}

void VaultFs::symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  const std::optional<BackingTree::Item> item = newItem(req, parent, name);
  if (!item) {
    return;
  }
  // The target is stored as given and not looked up. A link that points nowhere is as good as any
  // other.
  if (::symlinkat(target, item->dir(), item->name()) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  replyMadeEntry(req, parent, name, *item, S_IFLNK);
}

void VaultFs::rename(fuse_req_t req,
                     fuse_ino_t parent,
                     const char* name,
                     fuse_ino_t newParent,
                     const char* newName,
                     unsigned flags) {
  // Both paths are worked out before nodes_ learns of the rename; pinning_ needs them below as
  // they were.
  const std::optional<std::string> from = nodes_.childPath(parent, name);
  const std::optional<std::string> to = nodes_.childPath(newParent, newName);
  if (!from || !to) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  // Neither end may be the feed's name: it can be neither moved away nor replaced by another file.
  if (isReserved(parent, name) || isReserved(newParent, newName)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  const BackingTree::Item source = tree_.item(*from);
  const BackingTree::Item destination = tree_.item(*to);
  if (!source || !destination) {
    fuse_reply_err(req, source ? destination.error() : source.error());
    return;
  }
  // The flags go to the kernel unchanged, so "do not replace" and "exchange" are enforced there in
  // one atomic step, not by a check made here beforehand.
  if (::renameat2(source.dir(), source.name(), destination.dir(), destination.name(), flags) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  const bool exchange = (flags & RENAME_EXCHANGE) != 0;
  nodes_.renamed(parent, name, newParent, newName, exchange);
  // A swap in three moves. For "a" and "b": a goes aside, b becomes a, and what was set aside
  // becomes b. Moving a straight onto b would mix the two before b had left.
  if (exchange) {
    const std::string aside("\x01");  // no real path starts with it
    pinning_->renamed(*from, aside);
    pinning_->renamed(*to, *from);
    pinning_->renamed(aside, *to);
  } else {
    // A replaced item takes its pinning with it. This has to come before the move, or it would
    // drop what the source has just brought along.
    pinning_->removed(*to);
    pinning_->renamed(*from, *to);
  }
  fuse_reply_err(req, 0);
}

void VaultFs::link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
  const std::optional<std::string> path = nodes_.path(ino);
  const std::optional<std::string> newPath = nodes_.childPath(newParent, newName);
  // Tested before the paths, because the feed has none and would otherwise get ENOENT instead of
  // EPERM.
  if (isFeed(ino) || isReserved(newParent, newName)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  if (!path || !newPath) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const BackingTree::Item source = tree_.item(*path);
  const BackingTree::Item destination = tree_.item(*newPath);
  if (!source || !destination) {
    fuse_reply_err(req, source ? destination.error() : source.error());
    return;
  }
  // linkat() without AT_SYMLINK_FOLLOW links a symlink itself.
  struct stat st {};
  // The attributes are read after linking, so the link count in the reply includes the new name.
  // If that read fails, the caller gets an error although the link was made.
  if (::linkat(source.dir(), source.name(), destination.dir(), destination.name(), 0) != 0 ||
      BackingTree::stat(destination, &st) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  // The same item as `ino`: one node, so one inode (and page cache) in the
  // kernel for both names.
  replyEntry(req, newParent, newName, st);
}

void VaultFs::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (isFeed(ino)) {
    // The feed can be read only, so write() never gets a valid handle for it.
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
      fuse_reply_err(req, EACCES);
      return;
    }
    // Every open is a subscriber of its own, and its id takes the place of a descriptor in fh for
    // read(), poll(), flush() and release().
    const std::optional<uint64_t> subscriber = feed_.subscribe();
    if (!subscriber) {
      fuse_reply_err(req, FeedHub::kRefusedError);  // as many feeds open as allowed
      return;
    }
    // A stream: no page cache (every read comes here), no offsets, no size.
    fi->fh = *subscriber;
    fi->direct_io = 1;
    fi->nonseekable = 1;
    fi->keep_cache = 0;
    // After a failed reply the kernel does not know the handle and will send no release, so the
    // subscriber has to be dropped here.
    if (fuse_reply_open(req, fi) != 0) {
      feed_.unsubscribe(fi->fh);
    }
    return;
  }
  const std::optional<std::string> path = nodes_.path(ino);
  if (!path) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  // This opens an item that exists already; creating is the work of create(). The flags are
  // removed so that a name that vanished meanwhile is not made anew.
  const int fd = BackingTree::open(tree_.item(*path), fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY));
  if (fd < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fi->fh = static_cast<uint64_t>(fd);
  // Registered so that getattr() and setattr() can still reach the file through this descriptor
  // once its last name is gone.
  nodes_.opened(ino, fd);
  if (fuse_reply_open(req, fi) != 0) {
    // Taken out of nodes_ before it is closed: a closed number can be reused at once by another
    // thread, and nodes_ would then duplicate a stranger's file.
    nodes_.closed(ino, fd);
    ::close(fd);
  }
}

void VaultFs::create(fuse_req_t req,
                     fuse_ino_t parent,
                     const char* name,
                     mode_t mode,
                     fuse_file_info* fi) {
  const std::optional<BackingTree::Item> item = newItem(req, parent, name);
  if (!item) {
    return;
  }
  // Made here, or found made by someone else meanwhile (without O_EXCL the
  // caller takes either): only an item made here goes to the caller.
  const int flags = fi->flags & ~(O_NOCTTY | O_CREAT | O_EXCL);
  // O_EXCL is added whatever the caller passed, because only its success proves that the file was
  // made here.
  int fd = BackingTree::open(*item, flags | O_CREAT | O_EXCL, mode & ~fuse_req_ctx(req)->umask);
  const bool made = fd >= 0;
  // Say the file exists and the caller gave no O_EXCL: the first open fails with EEXIST, this one
  // opens the file, `made` stays false and its owner is left alone. With O_EXCL the caller gets
  // the EEXIST.
  if (fd < 0 && errno == EEXIST && (fi->flags & O_EXCL) == 0) {
    fd = BackingTree::open(*item, flags);
  }
  if (fd < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  if (made && ::geteuid() == 0) {
    // The daemon creates as root; the file belongs to whoever asked for it.
    const fuse_ctx* caller = fuse_req_ctx(req);
    // Done before fstat(), so that the entry sent to the kernel already shows the new owner.
    if (::fchown(fd, caller->uid, caller->gid) != 0) {
      // Keeps root's ownership; the operation itself succeeded.
    }
  }
  fuse_entry_param entry{};
  const int error = ::fstat(fd, &entry.attr) != 0 ? errno : 0;
  // The node is looked up only with valid attributes, as its identity is taken from them. Success
  // counts one reference, as in replyEntry().
  const std::optional<NodeId> id =
      error == 0 ? nodes_.lookup(parent, name, ItemIdentity::of(entry.attr)) : std::nullopt;
  if (!id) {
    ::close(fd);
    fuse_reply_err(req, error != 0 ? error : ENOENT);
    return;
  }
  entry.ino = *id;
  entry.attr_timeout = kCacheSeconds;
  entry.entry_timeout = kCacheSeconds;
  fi->fh = static_cast<uint64_t>(fd);
  nodes_.opened(*id, fd);
  // One reply carries both the entry and the open handle, so a failure has both to undo: the
  // registered descriptor and the node's reference.
  if (fuse_reply_create(req, &entry, fi) != 0) {
    nodes_.closed(*id, fd);
    ::close(fd);
    nodes_.forget(*id, 1);
  }
}

void VaultFs::read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  if (isFeed(ino)) {
    // The offset is not passed on, since the feed is a stream. Whether an empty feed may block is
    // decided by the caller's O_NONBLOCK.
    feed_.read(req, fi->fh, size, (fi->flags & O_NONBLOCK) != 0);
    return;
  }
  // Describes a range of the descriptor instead of reading it into memory here; libfuse fetches
  // the data and can splice it to the kernel without a copy in this process.
  fuse_bufvec data{};
  data.count = 1;
  data.buf[0].size = size;
  // FD_SEEK makes libfuse read at `pos`. Without it the reads would go from the descriptor's own
  // position, which parallel reads on one handle share.
  data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  data.buf[0].fd = static_cast<int>(fi->fh);
  data.buf[0].pos = offset;
  fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
}

void VaultFs::write(fuse_req_t req,
                    fuse_ino_t ino,
                    const char* buf,
                    size_t size,
                    off_t offset,
                    fuse_file_info* fi) {
  if (isFeed(ino)) {
    fuse_reply_err(req, EBADF);
    return;
  }
  // Fewer bytes than asked for may be written; the true count goes back, and the caller sees a
  // short write, not an error.
  const ssize_t written = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
  if (written < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_write(req, static_cast<size_t>(written));
}

// Comes with each close() of a descriptor, so several times for one open file if it was duplicated
// or inherited. The handle must therefore still work afterwards; release() is what ends it.
void VaultFs::flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (isFeed(ino)) {
    feed_.flushed(fi->fh);
    fuse_reply_err(req, 0);
    return;
  }
  // Closing a duplicate reports the errors that close() of the caller's
  // descriptor would, without giving up the handle.
  const int duplicate = ::dup(static_cast<int>(fi->fh));
  // A failed dup() is passed on as -1 and reports its own errno.
  replyErrno(req, duplicate < 0 ? -1 : ::close(duplicate));
}

// Comes once for an open file, when its last descriptor is gone. The caller no longer waits for a
// result, so errors of closing are reported by flush() instead.
void VaultFs::release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (isFeed(ino)) {
    feed_.unsubscribe(fi->fh);
  } else {
    // The order matters here as in open(): out of nodes_ first, then closed.
    nodes_.closed(ino, static_cast<int>(fi->fh));
    ::close(static_cast<int>(fi->fh));
  }
  fuse_reply_err(req, 0);
}

void VaultFs::fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  if (isFeed(ino)) {
    fuse_reply_err(req, 0);
    return;
  }
  const int fd = static_cast<int>(fi->fh);
  // With `datasync` set, only the data and what is needed to read it back are flushed, not times
  // and the like.
  replyErrno(req, datasync != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

void VaultFs::opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const std::optional<std::string> path = nodes_.path(ino);
  if (!path) {
    fuse_reply_err(req, isFeed(ino) ? ENOTDIR : ENOENT);
    return;
  }
  auto handle = std::make_unique<DirHandle>();
  const int fd = BackingTree::open(tree_.item(*path), O_RDONLY | O_DIRECTORY);
  // On success the stream takes over the descriptor and closedir() closes it. On failure it still
  // belongs to this call, which closes it below after saving errno.
  handle->dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (handle->dir == nullptr) {
    const int error = errno;
    if (fd >= 0) {
      ::close(fd);
    }
    fuse_reply_err(req, error);
    return;
  }
  handle->isRoot = ino == NodeTable::kRoot;
  // The unique_ptr gives up the handle only once the reply succeeded. Otherwise the kernel never
  // sends releasedir(), and handle and stream are freed here.
  fi->fh = reinterpret_cast<uintptr_t>(handle.get());
  if (fuse_reply_open(req, fi) == 0) {
    (void)handle.release();  // owned through fi->fh until releasedir
  } else {
    ::closedir(handle->dir);
  }
}

// Fills one buffer with as many entries as fit. An entry that no longer fits stays in `pending`,
// and the next call starts with it. An empty reply tells the kernel that the directory has ended.
void VaultFs::readdir(fuse_req_t req,
                      fuse_ino_t /*ino*/,
                      size_t size,
                      off_t offset,
                      fuse_file_info* fi) {
  // The kernel serialises readdir calls on one open directory.
  DirHandle* handle = dirHandle(fi);
  // Normally the kernel continues where the last call stopped and no seek is needed. Another
  // offset means that the caller rewound or jumped, and the entry kept back belongs to the old
  // position.
  if (offset != handle->offset) {
    ::seekdir(handle->dir, offset);
    handle->pending = nullptr;
    handle->offset = offset;
  }
  std::vector<char> buffer(size);
  size_t used = 0;
  for (;;) {
    if (handle->pending == nullptr) {
      // readdir() returns null both at the end and on an error. Only errno tells them apart, and
      // it is not reset on success.
      errno = 0;
      handle->pending = ::readdir(handle->dir);
      if (handle->pending == nullptr) {
        // With entries already in the buffer an error is not reported; those entries are delivered
        // first.
        if (errno != 0 && used == 0) {
          fuse_reply_err(req, errno);
          return;
        }
        break;
      }
    }
    const dirent* entry = handle->pending;
    // d_off is the position behind this entry. The kernel gets it with the entry and sends it back
    // as `offset` to go on from there.
    const off_t next = entry->d_off;
    if (handle->isRoot && std::strcmp(entry->d_name, pinfeed::kFeedFileName) == 0) {
      handle->pending = nullptr;  // the feed is opened by name, never listed
      handle->offset = next;
      continue;
    }
    struct stat st {};
    st.st_ino = entry->d_ino;
    // Listing uses only the inode number and the type bits of `st`, so no stat call per entry is
    // needed.
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    const size_t needed =
        fuse_add_direntry(req, buffer.data() + used, size - used, entry->d_name, &st, next);
    // An entry that does not fit is not written; only its size is returned. With 4080 of 4096
    // bytes used, 16 are left, and an entry of 32 waits for the next call.
    if (needed > size - used) {
      break;  // kept pending for the next call
    }
    used += needed;
    handle->pending = nullptr;
    handle->offset = next;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

// Counterpart of opendir(): closes the stream with its descriptor and frees the handle, which
// nothing may use afterwards.
void VaultFs::releasedir(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi) {
  DirHandle* handle = dirHandle(fi);
  ::closedir(handle->dir);
  delete handle;
  fuse_reply_err(req, 0);
}

void VaultFs::statfs(fuse_req_t req, fuse_ino_t /*ino*/) {
  struct statvfs st {};
  // The figures are those of the filesystem that holds the backing root, whichever node was asked
  // about.
  if (::fstatvfs(tree_.rootFd(), &st) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_statfs(req, &st);
}

// Common start of setxattr(), getxattr() and removexattr(). An empty result means that the error
// was sent and the caller must just return. `feedError` lets each of them choose what the feed
// answers, such as EPERM for setting and ENODATA for reading.
std::optional<std::string> VaultFs::attributeItemPath(fuse_req_t req,
                                                      fuse_ino_t ino,
                                                      int feedError) {
  if (isFeed(ino)) {
    fuse_reply_err(req, feedError);
    return std::nullopt;
  }
  std::optional<std::string> path = nodes_.path(ino);
  if (!path) {
    fuse_reply_err(req, ENOENT);
  }
  return path;
}

void VaultFs::setxattr(fuse_req_t req,
                       fuse_ino_t ino,
                       const char* name,
                       const char* value,
                       size_t size,
                       int flags) {
  const std::optional<std::string> path = attributeItemPath(req, ino, EPERM);
  if (!path) {
    return;
  }
  const std::string_view attribute(name);
  if (attribute == kStatusAttribute) {
    // The attribute always exists, so it can be replaced but not created.
    const int refused = refuseWrites_;
    // The first match decides, and a request reaches pinning_ only if neither test before it
    // applies. request() returns 0 or a negative error number, hence the sign: -EINVAL is sent as
    // EINVAL. XATTR_REPLACE needs no test, as the attribute is always there.
    const int error = refused != 0                  ? refused
                      : (flags & XATTR_CREATE) != 0 ? EEXIST
                                                    : -pinning_->request(*path, {value, size});
    fuse_reply_err(req, error);
    return;
  }
  if (attribute == kReadyAttribute || isPrivateAttribute(attribute)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  // All other names are stored on the backing item as they are, and the flags are judged there.
  replyErrno(req, tree_.setAttribute(*path, name, value, size, flags));
}

void VaultFs::getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  const std::optional<std::string> path = attributeItemPath(req, ino, ENODATA);
  if (!path) {
    return;
  }
  const std::string_view attribute(name);
  if (attribute == kStatusAttribute) {
    if (const int failing = failReads_; failing != 0) {
      fuse_reply_err(req, failing);
      return;
    }
    // Callers often ask for the size first and then for the value. Only the second kind is counted
    // and can be made to fail here.
    if (size != 0) {
      statusReads_.fetch_add(1);
      int left = growReads_.load();
      // Takes one from the counter unless it is 0, even with several readers at once: a failed
      // exchange reloads `left` and tries again, so the counter never goes below 0. Afterwards
      // `left` is the value before the decrement. With a counter of 2, two reads get ERANGE and
      // the third gets the status.
      while (left > 0 && !growReads_.compare_exchange_weak(left, left - 1)) {
      }
      if (left > 0) {
        fuse_reply_err(req, ERANGE);  // as if the value outgrew the caller's buffer
        return;
      }
    }
    std::string status;
    // The status is worked out at the moment of asking. Errors come back negative, as from
    // request().
    if (const int error = pinning_->status(*path, status); error != 0) {
      fuse_reply_err(req, -error);
      return;
    }
    replyAttributeValue(req, status, size);
    return;
  }
  if (attribute == kReadyAttribute) {
    // Only the root has this attribute, so asking for it elsewhere looks like asking for an
    // unknown name.
    if (ino == NodeTable::kRoot) {
      replyAttributeValue(req, "1", size);
    } else {
      fuse_reply_err(req, ENODATA);
    }
    return;
  }
  // Answered like a missing attribute and not with EPERM, so a reader cannot tell that the backing
  // item has it.
  if (isPrivateAttribute(attribute)) {
    fuse_reply_err(req, ENODATA);
    return;
  }
  if (size == 0) {
    const ssize_t needed = tree_.getAttribute(*path, name, nullptr, 0);
    if (needed < 0) {
      fuse_reply_err(req, errno);
    } else {
      fuse_reply_xattr(req, static_cast<size_t>(needed));
    }
    return;
  }
  std::vector<char> value(size);
  // A value that has grown since the caller asked for its size makes this fail with ERANGE, which
  // is passed on for the caller to try again.
  const ssize_t got = tree_.getAttribute(*path, name, value.data(), size);
  if (got < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_buf(req, value.data(), static_cast<size_t>(got));
}

// Joins the names found on the backing item with those the mount adds itself. The feed has no
// attributes, so for it the list stays empty and its size is 0.
void VaultFs::listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  std::string names;  // NUL-terminated names, back to back
  if (!isFeed(ino)) {
    const std::optional<std::string> path = nodes_.path(ino);
    if (!path) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    std::vector<char> backing;
    for (;;) {
      const ssize_t needed = tree_.listAttributes(*path, nullptr, 0);
      // A backing filesystem without extended attributes counts as one with none; the status is
      // listed all the same.
      if (needed < 0 && errno != ENOTSUP) {
        fuse_reply_err(req, errno);
        return;
      }
      if (needed <= 0) {
        backing.clear();
        break;
      }
      backing.resize(static_cast<size_t>(needed));
      const ssize_t got = tree_.listAttributes(*path, backing.data(), backing.size());
      if (got >= 0) {
        // The list may have shrunk since its size was asked, so the buffer is cut to what really
        // came.
        backing.resize(static_cast<size_t>(got));
        break;
      }
      if (errno != ERANGE) {  // else the list grew meanwhile: ask again
        fuse_reply_err(req, errno);
        return;
      }
    }
    // Each name ends at its NUL, and the next begins one byte later. For "user.a" and "user.b", 14
    // bytes in all, `pos` goes from 0 to 7 to 14 and the loop ends.
    for (size_t pos = 0; pos < backing.size();) {
      const std::string_view attribute(backing.data() + pos);
      pos += attribute.size() + 1;
      // The two public names are left out here because they are added below. Should the backing
      // item carry one itself, it would otherwise be listed twice.
      if (attribute != kStatusAttribute && attribute != kReadyAttribute &&
          !isPrivateAttribute(attribute)) {
        names.append(attribute).push_back('\0');
      }
    }
    names.append(kStatusAttribute).push_back('\0');
    if (ino == NodeTable::kRoot) {
      names.append(kReadyAttribute).push_back('\0');
    }
  }
  replyAttributeValue(req, names, size);
}

void VaultFs::removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  const std::optional<std::string> path = attributeItemPath(req, ino, ENODATA);
  if (!path) {
    return;
  }
  const std::string_view attribute(name);
  if (attribute == kStatusAttribute || attribute == kReadyAttribute) {
    // Always present; "reset" is how an item drops its own pinning.
    fuse_reply_err(req, EPERM);
    return;
  }
  // The same answer as in getxattr(): what cannot be seen cannot be removed.
  if (isPrivateAttribute(attribute)) {
    fuse_reply_err(req, ENODATA);
    return;
  }
  replyErrno(req, tree_.removeAttribute(*path, name));
}

void VaultFs::poll(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, fuse_pollhandle* handle) {
  if (isFeed(ino)) {
    // The feed takes over the poll handle together with the request, so neither may be used here
    // any more.
    feed_.poll(req, fi->fh, handle);
    return;
  }
  // Plain files are always ready. (Answering ENOSYS instead would switch poll
  // off for the whole mount, the feed included.)
  fuse_reply_poll(req, POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM);
  // The handle would serve to announce a later change. Nothing changes for a plain file, so it is
  // freed at once, or each poll would leak one.
  if (handle != nullptr) {
    fuse_pollhandle_destroy(handle);
  }
}

// Lambdas without captures turn into the plain C function pointers that libfuse expects, so none
// of them can hold the VaultFs; self() fetches it for each request. Entries not set here stay
// null, and libfuse answers those operations by itself.
fuse_lowlevel_ops VaultFs::operations() {
  fuse_lowlevel_ops ops{};
  // There is no request yet during the handshake, so the instance comes directly as an argument
  // and not through self().
  ops.init = [](void* userdata, fuse_conn_info* conn) {
    static_cast<VaultFs*>(userdata)->init(conn);
  };
  ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
    self(req).lookup(req, parent, name);
  };
  ops.forget = [](fuse_req_t req, fuse_ino_t ino, uint64_t count) {
    self(req).forget(ino, count);
    // The kernel expects no answer to a forget; this call only frees the request.
    fuse_reply_none(req);
  };
  // Many nodes in one request: each is forgotten with its own count, but the request is ended
  // once, after the loop.
  ops.forget_multi = [](fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) {
      self(req).forget(forgets[i].ino, forgets[i].nlookup);
    }
    fuse_reply_none(req);
  };
  ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    self(req).getattr(req, ino, fi);
  };
  ops.setattr = [](fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet,
                   fuse_file_info* fi) { self(req).setattr(req, ino, attr, toSet, fi); };
  ops.readlink = [](fuse_req_t req, fuse_ino_t ino) { self(req).readlink(req, ino); };
  ops.mknod = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
    self(req).mknod(req, parent, name, mode, rdev);
  };
  ops.mkdir = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    self(req).mkdir(req, parent, name, mode);
  };
  ops.unlink = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
    self(req).unlink(req, parent, name);
  };
  ops.rmdir = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
    self(req).rmdir(req, parent, name);
  };
  ops.symlink = [](fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
    self(req).symlink(req, target, parent, name);
  };
  ops.rename = [](fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                  const char* newName, unsigned flags) {
    self(req).rename(req, parent, name, newParent, newName, flags);
  };
  ops.link = [](fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
    self(req).link(req, ino, newParent, newName);
  };
  ops.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    self(req).open(req, ino, fi);
  };
  ops.create = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                  fuse_file_info* fi) { self(req).create(req, parent, name, mode, fi); };
  ops.read = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    self(req).read(req, ino, size, offset, fi);
  };
  ops.write = [](fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t offset,
                 fuse_file_info* fi) { self(req).write(req, ino, buf, size, offset, fi); };
  ops.flush = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    self(req).flush(req, ino, fi);
  };
  ops.release = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    self(req).release(req, ino, fi);
  };
  ops.fsync = [](fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
    self(req).fsync(req, ino, datasync, fi);
  };
  ops.opendir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    self(req).opendir(req, ino, fi);
  };
  ops.readdir = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    self(req).readdir(req, ino, size, offset, fi);
  };
  ops.releasedir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    self(req).releasedir(req, ino, fi);
  };
  ops.statfs = [](fuse_req_t req, fuse_ino_t ino) { self(req).statfs(req, ino); };
  ops.setxattr = [](fuse_req_t req, fuse_ino_t ino, const char* name, const char* value,
                    size_t size,
                    int flags) { self(req).setxattr(req, ino, name, value, size, flags); };
  ops.getxattr = [](fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    self(req).getxattr(req, ino, name, size);
  };
  ops.listxattr = [](fuse_req_t req, fuse_ino_t ino, size_t size) {
    self(req).listxattr(req, ino, size);
  };
  ops.removexattr = [](fuse_req_t req, fuse_ino_t ino, const char* name) {
    self(req).removexattr(req, ino, name);
  };
  ops.poll = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, fuse_pollhandle* handle) {
    self(req).poll(req, ino, fi, handle);
  };
  return ops;
}

}  // namespace bv::vaultfs
