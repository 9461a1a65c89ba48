// The kernel's node ids and the paths they stand for.
//
// The kernel names every item it knows by a node id that the filesystem hands
// out in lookup-like replies and takes back with forget. Each node here keeps
// its parent's id and its own name, so that its path relative to the backing
// root can be rebuilt at any time and renames move whole subtrees at once.
// A node is dropped when the kernel has forgotten it and no known node has it
// as parent. A node whose name was unlinked or replaced by a rename stays
// until it is forgotten but no longer has a path.
//
// Threading: every member may be called from any thread; one lock guards the
// table. Paths returned are copies.
#pragma once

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

class NodeTable {
 public:
  static constexpr NodeId kRoot = 1;        // the kernel's id of the root
  static constexpr NodeId kFirstFree = 16;  // ids below are reserved

  NodeTable();

  // The path of `id` relative to the root ("" for the root itself), or
  // nullopt when the node is unknown or its name is gone.
  std::optional<std::string> path(NodeId id) const;

  // The path of `name` in directory `parent`, or nullopt when the parent has
  // no path.
  std::optional<std::string> childPath(NodeId parent, std::string_view name) const;

  // The node for `name` in `parent`, created when new, with one more lookup
  // counted. nullopt when the parent has no path.
  std::optional<NodeId> lookup(NodeId parent, std::string_view name);

  // The kernel forgets `count` lookups of `id`.
  void forget(NodeId id, uint64_t count);

  // `name` in `parent` was removed.
  void unlinked(NodeId parent, std::string_view name);

  // `name` in `parent` was renamed to `newName` in `newParent`; a node that
  // had the new name loses its name, unless `exchange`, when the two swap.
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
  struct Node {
    NodeId parent = 0;
    std::string name;
    uint64_t lookups = 0;
    uint64_t children = 0;  // nodes that name this one as parent
    bool linked = true;
    std::vector<int> openFds;
  };

  static std::string key(NodeId parent, std::string_view name);
  std::optional<std::string> pathLocked(NodeId id) const REQUIRES(mu_);
  void dropIfUnused(NodeId id) REQUIRES(mu_);
  void detach(NodeId id) REQUIRES(mu_);
  void attach(NodeId id, NodeId parent, std::string_view name) REQUIRES(mu_);
  void moveNode(NodeId id, NodeId toParent, std::string_view toName) REQUIRES(mu_);

  mutable Mutex mu_;
  std::unordered_map<NodeId, Node> nodes_ GUARDED_BY(mu_);
  std::unordered_map<std::string, NodeId> byName_ GUARDED_BY(mu_);
  NodeId nextId_ GUARDED_BY(mu_) = kFirstFree;
};

}  // namespace bv::vaultfs
