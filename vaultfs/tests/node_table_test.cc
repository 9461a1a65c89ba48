#include "vaultfs/node_table.h"

#include <gtest/gtest.h>

namespace bv::vaultfs {
namespace {

// Backing items by inode number, on one device.
ItemIdentity directory(ino_t inode) {
  return {1, inode, S_IFDIR};
}
ItemIdentity file(ino_t inode) {
  return {1, inode, S_IFREG};
}

TEST(NodeTableTest, LookupsGiveStableIdsAndPaths) {
  NodeTable table;
  const NodeId d = *table.lookup(NodeTable::kRoot, "d", directory(10));
  const NodeId f = *table.lookup(d, "f", file(11));
  EXPECT_EQ(table.lookup(d, "f", file(11)), f);
  EXPECT_EQ(table.path(NodeTable::kRoot), "");
  EXPECT_EQ(table.path(f), "d/f");
  EXPECT_EQ(table.childPath(d, "g"), "d/g");
}

TEST(NodeTableTest, RenameMovesTheSubtreeAndOrphansTheReplacedNode) {
  NodeTable table;
  const NodeId d = *table.lookup(NodeTable::kRoot, "d", directory(10));
  const NodeId f = *table.lookup(d, "f", file(11));
  const NodeId e = *table.lookup(NodeTable::kRoot, "e", directory(12));
  table.renamed(NodeTable::kRoot, "d", NodeTable::kRoot, "e", false);
  EXPECT_EQ(table.path(f), "e/f");
  EXPECT_EQ(table.path(e), std::nullopt);  // replaced: kept until forgotten, without a path
  EXPECT_EQ(table.lookup(NodeTable::kRoot, "e", directory(10)), d);

  table.renamed(NodeTable::kRoot, "e", NodeTable::kRoot, "x", true);  // exchange with nothing
  EXPECT_EQ(table.path(f), "x/f");
}

TEST(NodeTableTest, ExchangeSwapsTwoNames) {
  NodeTable table;
  const NodeId a = *table.lookup(NodeTable::kRoot, "a", file(10));
  const NodeId b = *table.lookup(NodeTable::kRoot, "b", file(11));
  table.renamed(NodeTable::kRoot, "a", NodeTable::kRoot, "b", true);
  EXPECT_EQ(table.path(a), "b");
  EXPECT_EQ(table.path(b), "a");
  EXPECT_EQ(table.lookup(NodeTable::kRoot, "a", file(11)), b);
  EXPECT_EQ(table.lookup(NodeTable::kRoot, "b", file(10)), a);
}

TEST(NodeTableTest, NodesGoWhenForgottenAndChildless) {
  NodeTable table;
  const NodeId d = *table.lookup(NodeTable::kRoot, "d", directory(10));
  const NodeId f = *table.lookup(d, "f", file(11));
  EXPECT_EQ(table.size(), 3u);
  table.forget(d, 1);  // still the parent of f
  EXPECT_EQ(table.path(f), "d/f");
  table.unlinked(d, "f");
  EXPECT_EQ(table.path(f), std::nullopt);
  EXPECT_EQ(table.lookup(f, "x", file(12)), std::nullopt);
  table.forget(f, 1);
  EXPECT_EQ(table.size(), 1u);  // f, then d with it
}

TEST(NodeTableTest, EveryNameOfOneItemIsOneNode) {
  NodeTable table;
  const NodeId d = *table.lookup(NodeTable::kRoot, "d", directory(10));
  const NodeId one = *table.lookup(NodeTable::kRoot, "one", file(20));
  EXPECT_EQ(table.lookup(d, "two", file(20)), one);
  EXPECT_EQ(table.lookup(NodeTable::kRoot, "other", file(21)) == one, false);
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.path(one), "d/two");  // the name last looked up

  // Renaming one name over another of the same item changes nothing.
  table.renamed(NodeTable::kRoot, "one", d, "two", false);
  EXPECT_EQ(table.lookup(NodeTable::kRoot, "one", file(20)), one);
  EXPECT_EQ(table.path(one), "one");

  // Without one name, the other serves.
  table.unlinked(NodeTable::kRoot, "one");
  EXPECT_EQ(table.path(one), "d/two");
  table.renamed(d, "two", NodeTable::kRoot, "three", false);
  EXPECT_EQ(table.path(one), "three");
  table.unlinked(NodeTable::kRoot, "three");
  EXPECT_EQ(table.path(one), std::nullopt);

  // Forgotten, a node's names go with it, and a directory only they held.
  const NodeId linked = *table.lookup(NodeTable::kRoot, "x", file(30));
  EXPECT_EQ(table.lookup(d, "y", file(30)), linked);
  table.forget(d, 1);
  EXPECT_EQ(table.path(linked), "d/y");
  table.forget(one, 3);
  table.forget(linked, 2);
  EXPECT_EQ(table.size(), 2u);  // the root and "other"
}

TEST(NodeTableTest, AFileWhoseFirstNameLostItsPathAnswersByAnother) {
  NodeTable table;
  const NodeId d = *table.lookup(NodeTable::kRoot, "d", directory(10));
  const NodeId one = *table.lookup(NodeTable::kRoot, "one", file(20));
  EXPECT_EQ(table.lookup(d, "two", file(20)), one);
  table.unlinked(NodeTable::kRoot, "d");  // e.g. replaced behind the table's back
  EXPECT_EQ(table.path(one), "one");
}

TEST(NodeTableTest, ANameHoldingAnotherItemNowIsTakenFromTheOldNode) {
  NodeTable table;
  const NodeId old = *table.lookup(NodeTable::kRoot, "f", file(20));
  const NodeId now = *table.lookup(NodeTable::kRoot, "f", file(21));
  EXPECT_NE(now, old);
  EXPECT_EQ(table.path(old), std::nullopt);
  EXPECT_EQ(table.path(now), "f");
  table.forget(old, 1);
  EXPECT_EQ(table.size(), 2u);
}

TEST(NodeTableTest, ADirectoryFoundUnderANewNameMovesThere) {
  NodeTable table;
  const NodeId d = *table.lookup(NodeTable::kRoot, "d", directory(10));
  const NodeId f = *table.lookup(d, "f", file(11));
  const NodeId e = *table.lookup(NodeTable::kRoot, "e", directory(12));
  EXPECT_EQ(table.lookup(e, "moved", directory(10)), d);  // renamed behind the table's back
  EXPECT_EQ(table.path(f), "e/moved/f");
  EXPECT_EQ(table.childPath(NodeTable::kRoot, "d"), "d");
  EXPECT_NE(table.lookup(NodeTable::kRoot, "d", directory(13)), d);

  // Never into itself (a bind mount of a directory inside it).
  const NodeId inner = *table.lookup(d, "loop", directory(12));
  EXPECT_NE(inner, e);
  EXPECT_EQ(table.path(d), "e/moved");
  EXPECT_EQ(table.path(inner), "e/moved/loop");
}

TEST(NodeTableTest, ADirectoryThatLostItsNameIsFoundAgainWithWhatLiesInIt) {
  NodeTable table;
  const NodeId d = *table.lookup(NodeTable::kRoot, "d", directory(10));
  const NodeId f = *table.lookup(d, "f", file(11));
  // Behind the table's back: d renamed to e, and a new d made.
  EXPECT_NE(table.lookup(NodeTable::kRoot, "d", directory(12)), d);
  EXPECT_EQ(table.path(f), std::nullopt);
  EXPECT_EQ(table.lookup(NodeTable::kRoot, "e", directory(10)), d);
  EXPECT_EQ(table.path(f), "e/f");
}

TEST(NodeTableTest, AnItemNumberMetAgainAfterItsNodeDiedIsANewItem) {
  NodeTable table;
  const NodeId gone = *table.lookup(NodeTable::kRoot, "a", file(20));
  table.unlinked(NodeTable::kRoot, "a");  // the kernel has not forgotten it yet
  EXPECT_NE(table.lookup(NodeTable::kRoot, "b", file(20)), gone);

  // Open, the item is alive: a new link to it is the same node.
  const NodeId open = *table.lookup(NodeTable::kRoot, "c", file(30));
  table.opened(open, 99);
  table.unlinked(NodeTable::kRoot, "c");
  EXPECT_EQ(table.lookup(NodeTable::kRoot, "c2", file(30)), open);
  table.closed(open, 99);

  // Another type: another item.
  const NodeId typed = *table.lookup(NodeTable::kRoot, "t", file(40));
  EXPECT_NE(table.lookup(NodeTable::kRoot, "u", directory(40)), typed);
  EXPECT_EQ(table.path(typed), "t");
}

}  // namespace
}  // namespace bv::vaultfs
