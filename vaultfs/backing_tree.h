// The backing directory, and every path in it reached without leaving it.
//
// The filesystem names items by their paths relative to the backing root, as
// the node table last saw them. Whoever can write the backing tree can swap
// any directory on such a path for a symlink at any moment, even while
// standing in it; following that link would make the filesystem (root, when
// it serves others with allow_other) create, change, list or remove items
// wherever the link points. So nothing here follows a symlink:
//   - a directory is opened from a descriptor of the root, beneath it, through
//     real directories only: openat2() with RESOLVE_BENEATH |
//     RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, or where the kernel has no
//     openat2(), one component at a time with O_NOFOLLOW | O_DIRECTORY;
//   - an item is its directory's descriptor and its final name (an Item), for
//     the *at calls, which are made not to follow the final name either
//     (AT_SYMLINK_NOFOLLOW, O_NOFOLLOW, or a check of an O_PATH descriptor).
// A symlink met on the way fails the operation (ELOOP; ENOTDIR in the
// component walk). Calls without an *at form (attributes, chmod, truncate)
// go through /proc/self/fd, which names exactly the file a descriptor holds.
//
// Threading: every member may be called from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/unique_fd.h"

namespace bv::vaultfs {

using Fd = ::bv::UniqueFd;

class BackingTree {
 public:
  // An item for the *at calls: the descriptor of its directory and its name
  // there; the root is its own descriptor and ".". Holds the directory open.
  class Item {
   public:
    // 0, or why the item's directory could not be reached (the calls below
    // then fail with it).
    int error() const { return error_; }
    explicit operator bool() const { return error_ == 0; }
    int dir() const { return dir_; }
    const char* name() const { return name_.c_str(); }
    // "/proc/self/fd/DIR/NAME": the item itself, its final name not followed
    // by the l* calls.
    std::string procPath() const;

   private:
    friend class BackingTree;
    Fd owned_;
    int dir_ = -1;
    std::string name_;
    int error_ = 0;
  };

  // Opens the root `root` (absolute, free of symlinks). If that fails, every
  // call fails with its error.
  explicit BackingTree(std::string root);
  BackingTree(const BackingTree&) = delete;
  BackingTree& operator=(const BackingTree&) = delete;

  const std::string& root() const { return root_; }
  int rootFd() const { return rootFd_.get(); }

  // The item at `path` (relative to the root, "" for the root itself).
  Item item(std::string_view path) const;

  // Opens the directory at `path` with `flags` (O_PATH or O_RDONLY, with
  // O_DIRECTORY, O_NOFOLLOW and O_CLOEXEC added). -1 with errno on failure.
  int openDirectory(std::string_view path, int flags) const;

  // The *at calls without a no-follow form, on `item` itself (never on what
  // it points to). -1 with errno on failure, as the calls they stand for.
  static int stat(const Item& item, struct stat* st);
  static int chmod(const Item& item, mode_t mode);  // EOPNOTSUPP for a symlink
  static int truncate(const Item& item, off_t size);
  // Opens `item` with `flags` (+ O_NOFOLLOW | O_CLOEXEC), `mode` if created.
  static int open(const Item& item, int flags, mode_t mode = 0);

  // "/proc/self/fd/DIR/NAME": `name` in the open directory `dir`, its final
  // name not followed by the l* calls.
  static std::string procPath(int dir, std::string_view name);

  // The l*xattr calls on the item at `path`.
  ssize_t getAttribute(std::string_view path, const char* name, void* value, size_t size) const;
  int setAttribute(std::string_view path,
                   const char* name,
                   const void* value,
                   size_t size,
                   int flags) const;
  int removeAttribute(std::string_view path, const char* name) const;
  ssize_t listAttributes(std::string_view path, char* list, size_t size) const;

  // For tests: resolve with the component walk even where openat2() exists.
  static void forceComponentWalk(bool on);

 private:
  int walk(std::string_view path, int flags) const;

  const std::string root_;
  Fd rootFd_;
  int rootError_ = 0;
};

}  // namespace bv::vaultfs
