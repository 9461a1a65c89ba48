#include "vaultfs/node_table.h"

#include <fcntl.h>

#include <algorithm>
#include <vector>

namespace bv::vaultfs {

NodeTable::NodeTable() {
  MutexLock lock(mu_);
  Node root;
  root.parent = 0;
  root.lookups = 1;  // the kernel never forgets the root
  nodes_.emplace(kRoot, std::move(root));
}

std::string NodeTable::key(NodeId parent, std::string_view name) {
  std::string out = std::to_string(parent);
  out.push_back('/');
  out.append(name);
  return out;
}

std::optional<std::string> NodeTable::pathLocked(NodeId id) const {
  std::vector<const std::string*> names;
  NodeId current = id;
  while (current != kRoot) {
    auto it = nodes_.find(current);
    if (it == nodes_.end() || !it->second.linked) {
      return std::nullopt;
    }
    names.push_back(&it->second.name);
    current = it->second.parent;
  }
  std::string out;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (!out.empty()) {
      out.push_back('/');
    }
    out.append(**name);
  }
  return out;
}

std::optional<std::string> NodeTable::path(NodeId id) const {
  MutexLock lock(mu_);
  return pathLocked(id);
}

std::optional<std::string> NodeTable::childPath(NodeId parent, std::string_view name) const {
  MutexLock lock(mu_);
  std::optional<std::string> base = pathLocked(parent);
  if (!base) {
    return std::nullopt;
  }
  if (!base->empty()) {
    base->push_back('/');
  }
  base->append(name);
  return base;
}

std::optional<NodeId> NodeTable::lookup(NodeId parent, std::string_view name) {
  MutexLock lock(mu_);
  if (!pathLocked(parent)) {
    return std::nullopt;
  }
  auto found = byName_.find(key(parent, name));
  if (found != byName_.end()) {
    ++nodes_[found->second].lookups;
    return found->second;
  }
  const NodeId id = nextId_++;
  Node& node = nodes_[id];
  node.lookups = 1;
  attach(id, parent, name);
  return id;
}

void NodeTable::attach(NodeId id, NodeId parent, std::string_view name) {
  Node& node = nodes_[id];
  node.parent = parent;
  node.name = std::string(name);
  node.linked = true;
  ++nodes_[parent].children;
  byName_[key(parent, name)] = id;
}

void NodeTable::detach(NodeId id) {
  Node& node = nodes_[id];
  if (node.linked) {
    auto it = byName_.find(key(node.parent, node.name));
    if (it != byName_.end() && it->second == id) {
      byName_.erase(it);
    }
    node.linked = false;
  }
}

void NodeTable::dropIfUnused(NodeId id) {
  while (id != kRoot) {
    auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second.lookups != 0 || it->second.children != 0) {
      return;
    }
    detach(id);
    const NodeId parent = it->second.parent;
    nodes_.erase(it);
    auto up = nodes_.find(parent);
    if (up == nodes_.end()) {
      return;
    }
    --up->second.children;
    id = parent;
  }
}

void NodeTable::forget(NodeId id, uint64_t count) {
  MutexLock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end() || id == kRoot) {
    return;
  }
  it->second.lookups = count >= it->second.lookups ? 0 : it->second.lookups - count;
  dropIfUnused(id);
}

void NodeTable::unlinked(NodeId parent, std::string_view name) {
  MutexLock lock(mu_);
  auto it = byName_.find(key(parent, name));
  if (it != byName_.end()) {
    detach(it->second);
  }
}

void NodeTable::renamed(NodeId parent,
                        std::string_view name,
                        NodeId newParent,
                        std::string_view newName,
                        bool exchange) {
  MutexLock lock(mu_);
  auto moving = byName_.find(key(parent, name));
  auto target = byName_.find(key(newParent, newName));
  const std::optional<NodeId> movingId =
      moving == byName_.end() ? std::nullopt : std::optional<NodeId>(moving->second);
  const std::optional<NodeId> targetId =
      target == byName_.end() ? std::nullopt : std::optional<NodeId>(target->second);

  // Take both names out first, then put them back where they now belong. The
  // parent counts move with the nodes; a node left without a name keeps its
  // parent (and so the parent's count) until it is dropped.
  if (movingId && targetId && exchange) {
    detach(*movingId);
    detach(*targetId);
    moveNode(*movingId, newParent, newName);
    moveNode(*targetId, parent, name);
    return;
  }
  if (targetId) {
    detach(*targetId);
  }
  if (movingId) {
    moveNode(*movingId, newParent, newName);
  }
}

void NodeTable::moveNode(NodeId id, NodeId toParent, std::string_view toName) {
  const NodeId fromParent = nodes_[id].parent;
  detach(id);
  --nodes_[fromParent].children;
  attach(id, toParent, toName);
}

void NodeTable::opened(NodeId id, int fd) {
  MutexLock lock(mu_);
  auto it = nodes_.find(id);
  if (it != nodes_.end()) {
    it->second.openFds.push_back(fd);
  }
}

void NodeTable::closed(NodeId id, int fd) {
  MutexLock lock(mu_);
  auto it = nodes_.find(id);
  if (it != nodes_.end()) {
    std::erase(it->second.openFds, fd);
  }
}

int NodeTable::duplicateOpenFd(NodeId id) const {
  MutexLock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second.openFds.empty()) {
    return -1;
  }
  // Duplicated under the lock: closed() of the original may follow at once.
  return ::fcntl(it->second.openFds.front(), F_DUPFD_CLOEXEC, 0);
}

size_t NodeTable::size() const {
  MutexLock lock(mu_);
  return nodes_.size();
}

}  // namespace bv::vaultfs
