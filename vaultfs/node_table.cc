#include "vaultfs/node_table.h"

#include <fcntl.h>

#include <algorithm>
#include <vector>

namespace bv::vaultfs {

NodeTable::NodeTable() {
  MutexLock lock(mu_);
  Node root;
  root.lookups = 1;  // the kernel never forgets the root
  nodes_.emplace(kRoot, std::move(root));
}

std::string NodeTable::key(NodeId parent, std::string_view name) {
  std::string out = std::to_string(parent);
  out.push_back('/');
  out.append(name);
  return out;
}

std::optional<NodeId> NodeTable::named(NodeId parent, std::string_view name) const {
  auto it = byName_.find(key(parent, name));
  return it == byName_.end() ? std::nullopt : std::optional<NodeId>(it->second);
}

std::optional<std::string> NodeTable::pathLocked(NodeId id) const {
  // Directories have one name and cannot lie within themselves, so every
  // chain of names ends at the root; the bound only guards against a table
  // that went wrong.
  std::vector<const std::string*> names;
  NodeId current = id;
  while (current != kRoot) {
    auto it = nodes_.find(current);
    if (it == nodes_.end() || names.size() > nodes_.size()) {
      return std::nullopt;
    }
    const Name* chosen = nullptr;
    for (const Name& candidate : it->second.names) {
      // A file's other names are tried when the first has no path (its
      // directory lost its own name).
      if (it->second.names.size() == 1 || pathLocked(candidate.parent)) {
        chosen = &candidate;
        break;
      }
    }
    if (chosen == nullptr) {
      return std::nullopt;
    }
    names.push_back(&chosen->name);
    current = chosen->parent;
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

bool NodeTable::isWithin(NodeId id, NodeId ancestor) const {
  for (size_t steps = 0; steps <= nodes_.size(); ++steps) {
    if (id == ancestor) {
      return true;
    }
    auto it = nodes_.find(id);
    if (id == kRoot || it == nodes_.end() || it->second.names.empty()) {
      return false;
    }
    id = it->second.names.front().parent;
  }
  return true;  // a loop: as good as within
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

std::optional<NodeId> NodeTable::lookup(NodeId parent,
                                        std::string_view name,
                                        const ItemIdentity& identity) {
  MutexLock lock(mu_);
  if (!pathLocked(parent)) {
    return std::nullopt;
  }
  const std::optional<NodeId> holder = named(parent, name);
  if (holder && nodes_[*holder].identity == identity) {
    Node& node = nodes_[*holder];
    ++node.lookups;
    auto it = std::find_if(node.names.begin(), node.names.end(),
                           [&](const Name& n) { return n.parent == parent && n.name == name; });
    if (it != node.names.end()) {
      std::rotate(node.names.begin(), it, it + 1);  // first from now on
    }
    return *holder;
  }

  // Another item under this name, or a name not known yet: the node of the
  // item, if it has a live one, else a new node.
  std::optional<NodeId> id;
  const InodeKey inode{identity.device, identity.inode};
  if (auto found = byInode_.find(inode); found != byInode_.end()) {
    const Node& node = nodes_[found->second];
    // A node without names, open files or known children may stand for an
    // item gone since, whose number the backing filesystem gave out again.
    const bool live = !node.names.empty() || !node.openFds.empty() || node.children != 0;
    const bool isDirectory = S_ISDIR(identity.type);
    if (node.identity == identity && live && found->second != kRoot &&
        !(isDirectory && isWithin(parent, found->second))) {
      id = found->second;
    }
  }
  if (!id) {
    id = nextId_++;
    Node& node = nodes_[*id];
    node.identity = identity;
    byInode_[inode] = *id;  // a node met with another type, or dead, is left to be forgotten
  }
  ++nodes_[*id].lookups;
  // The new name first, the stale one then: the parent keeps a name in it
  // throughout, so it is never dropped on the way.
  addName(*id, parent, name);
  if (holder) {
    removeName(*holder, parent, name);
  }
  if (S_ISDIR(identity.type)) {
    // A directory has one name: found elsewhere, it was moved there.
    while (nodes_[*id].names.size() > 1) {
      const Name old = nodes_[*id].names.back();
      removeName(*id, old.parent, old.name);
    }
  }
  return id;
}

void NodeTable::addName(NodeId id, NodeId parent, std::string_view name) {
  Node& node = nodes_[id];
  node.names.insert(node.names.begin(), Name{parent, std::string(name)});
  ++nodes_[parent].children;
  byName_[key(parent, name)] = id;
}

void NodeTable::removeName(NodeId id, NodeId parent, std::string_view name) {
  auto nodeIt = nodes_.find(id);
  if (nodeIt == nodes_.end()) {
    return;
  }
  std::vector<Name>& names = nodeIt->second.names;
  auto it = std::find_if(names.begin(), names.end(),
                         [&](const Name& n) { return n.parent == parent && n.name == name; });
  if (it == names.end()) {
    return;
  }
  names.erase(it);
  auto byName = byName_.find(key(parent, name));
  if (byName != byName_.end() && byName->second == id) {
    byName_.erase(byName);
  }
  --nodes_[parent].children;
  dropIfUnused(id);
  dropIfUnused(parent);
}

void NodeTable::moveName(NodeId id,
                         NodeId parent,
                         std::string_view name,
                         NodeId newParent,
                         std::string_view newName) {
  std::vector<Name>& names = nodes_[id].names;
  auto it = std::find_if(names.begin(), names.end(),
                         [&](const Name& n) { return n.parent == parent && n.name == name; });
  if (it == names.end()) {
    return;
  }
  // In place: a rename keeps the order of a file's names.
  it->parent = newParent;
  it->name = std::string(newName);
  ++nodes_[newParent].children;
  byName_[key(newParent, newName)] = id;
  auto byName = byName_.find(key(parent, name));
  if (byName != byName_.end() && byName->second == id && (parent != newParent || name != newName)) {
    byName_.erase(byName);
  }
  --nodes_[parent].children;
  dropIfUnused(parent);
}

void NodeTable::dropIfUnused(NodeId id) {
  std::vector<NodeId> pending{id};
  while (!pending.empty()) {
    const NodeId current = pending.back();
    pending.pop_back();
    auto it = nodes_.find(current);
    if (current == kRoot || it == nodes_.end() || it->second.lookups != 0 ||
        it->second.children != 0) {
      continue;
    }
    for (const Name& name : it->second.names) {
      auto byName = byName_.find(key(name.parent, name.name));
      if (byName != byName_.end() && byName->second == current) {
        byName_.erase(byName);
      }
      --nodes_[name.parent].children;
      pending.push_back(name.parent);
    }
    auto inode = byInode_.find({it->second.identity.device, it->second.identity.inode});
    if (inode != byInode_.end() && inode->second == current) {
      byInode_.erase(inode);
    }
    nodes_.erase(it);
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
  if (const std::optional<NodeId> id = named(parent, name)) {
    removeName(*id, parent, name);
  }
}

void NodeTable::renamed(NodeId parent,
                        std::string_view name,
                        NodeId newParent,
                        std::string_view newName,
                        bool exchange) {
  MutexLock lock(mu_);
  const std::optional<NodeId> moving = named(parent, name);
  const std::optional<NodeId> target = named(newParent, newName);
  if (moving && target && *moving == *target) {
    return;  // two names of one item: nothing moves
  }
  // Every node concerned is kept (a lookup counted) until the names are
  // settled, so that no directory is dropped on the way.
  std::vector<NodeId> held;
  for (const std::optional<NodeId>& id :
       {std::optional<NodeId>(parent), std::optional<NodeId>(newParent), moving, target}) {
    if (auto it = id ? nodes_.find(*id) : nodes_.end(); it != nodes_.end()) {
      ++it->second.lookups;
      held.push_back(*id);
    }
  }
  if (exchange && target) {
    // Aside first, so that neither name is held by two nodes at once.
    moveName(*target, newParent, newName, newParent, std::string_view("\x01", 1));
    if (moving) {
      moveName(*moving, parent, name, newParent, newName);
    }
    moveName(*target, newParent, std::string_view("\x01", 1), parent, name);
  } else {
    if (target) {
      removeName(*target, newParent, newName);
    }
    if (moving) {
      moveName(*moving, parent, name, newParent, newName);
    }
  }
  for (NodeId id : held) {
    --nodes_[id].lookups;
    dropIfUnused(id);
  }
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
