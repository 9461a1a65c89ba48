// The kernel's node ids and the backing items and paths they stand for.
//
// The kernel names every item it knows by a node id that the filesystem hands
// out in lookup-like replies and takes back with forget. There is one node per
// backing item (device and inode number): every name of a hard-linked file is
// the same node, so the kernel keeps one inode, and one page cache, for it.
// Each name of a node is its parent's id and the name in that directory, so
// that paths relative to the backing root can be rebuilt at any time and
// renames move whole subtrees at once. A node's path is made of its first
// name that has one; a lookup puts the name it came through first.
//
// A node is dropped when the kernel has forgotten it and no name of a known
// node lies in it. A node whose names were all unlinked, or replaced by a
// rename, stays until it is forgotten but no longer has a path.
//
// The backing tree may change behind the filesystem's back, so a lookup trusts
// what it finds there: a name now holding another item is taken from the node
// that had it; a directory found under a new name moves there (a directory
// has one name); an item number met again with another file type, or on a
// node that lost every name and holds nothing (no open file, no known item
// inside), is a new item.
//
// Threading: every member may be called from any thread; one lock guards the
// table. Paths returned are copies.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace bv::vaultfs {

using NodeId = uint64_t;

// Which backing item a node stands for.
struct ItemIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t type = 0;  // the S_IFMT bits

  static ItemIdentity of(const struct stat& st) {
    return {st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT)};
  }
  bool operator==(const ItemIdentity&) const = default;
};

class NodeTable {
 public:
  static constexpr NodeId kRoot = 1;        // the kernel's id of the root
  static constexpr NodeId kFirstFree = 16;  // ids below are reserved

  NodeTable();

  // The path of `id` relative to the root ("" for the root itself), or
  // nullopt when the node is unknown or has no name with a path.
  std::optional<std::string> path(NodeId id) const;

  // The path of `name` in directory `parent`, or nullopt when the parent has
  // no path.
  std::optional<std::string> childPath(NodeId parent, std::string_view name) const;

  // The node for the item `identity` found as `name` in `parent`, created
  // when new, with one more lookup counted; `name` becomes its first name.
  // nullopt when the parent has no path.
  std::optional<NodeId> lookup(NodeId parent, std::string_view name, const ItemIdentity& identity);

  // The kernel forgets `count` lookups of `id`.
  void forget(NodeId id, uint64_t count);

  // `name` in `parent` was removed.
  void unlinked(NodeId parent, std::string_view name);

  // `name` in `parent` was renamed to `newName` in `newParent`; a node that
  // had the new name loses it, unless `exchange`, when the two swap. Two
  // names of one node stay as they are (rename does nothing then).
  void renamed(NodeId parent,
               std::string_view name,
               NodeId newParent,
               std::string_view newName,
               bool exchange);

  // Open backing descriptors of a node, so that a node without a name (its
  // file unlinked or replaced while open) can still be asked about.
  void opened(NodeId id, int fd);
  void closed(NodeId id, int fd);
  // A duplicate of one of the node's open descriptors (the caller closes
  // it), or -1.
  int duplicateOpenFd(NodeId id) const;

  size_t size() const;

 private:
  struct Name {
    NodeId parent = 0;
    std::string name;
  };
  struct Node {
    ItemIdentity identity;
    std::vector<Name> names;  // the first with a path gives the node's path
    uint64_t lookups = 0;
    uint64_t children = 0;  // names of nodes that lie in this one
    std::vector<int> openFds;
  };
  struct InodeKey {
    dev_t device;
    ino_t inode;
    bool operator==(const InodeKey&) const = default;
  };
  struct InodeHash {
    // noexcept: the map then keeps no hash code beside each entry.
    size_t operator()(const InodeKey& key) const noexcept {
      return std::hash<uint64_t>()(static_cast<uint64_t>(key.inode) * 1000003u ^
                                   static_cast<uint64_t>(key.device));
    }
  };

  static std::string key(NodeId parent, std::string_view name);
  std::optional<std::string> pathLocked(NodeId id) const REQUIRES(mu_);
  // `id` lies below `ancestor` (or is it).
  bool isWithin(NodeId id, NodeId ancestor) const REQUIRES(mu_);
  void addName(NodeId id, NodeId parent, std::string_view name) REQUIRES(mu_);
  // Takes the name `name` in `parent` from `id`; drops what that leaves unused.
  void removeName(NodeId id, NodeId parent, std::string_view name) REQUIRES(mu_);
  // Gives `id`'s name `name` in `parent` the place `newName` in `newParent`.
  void moveName(NodeId id,
                NodeId parent,
                std::string_view name,
                NodeId newParent,
                std::string_view newName) REQUIRES(mu_);
  void dropIfUnused(NodeId id) REQUIRES(mu_);
  std::optional<NodeId> named(NodeId parent, std::string_view name) const REQUIRES(mu_);

  mutable Mutex mu_;
  std::unordered_map<NodeId, Node> nodes_ GUARDED_BY(mu_);
  std::unordered_map<std::string, NodeId> byName_ GUARDED_BY(mu_);
  std::unordered_map<InodeKey, NodeId, InodeHash> byInode_ GUARDED_BY(mu_);
  NodeId nextId_ GUARDED_BY(mu_) = kFirstFree;
};

}  // namespace bv::vaultfs
