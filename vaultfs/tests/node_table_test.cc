#include "vaultfs/node_table.h"

#include <gtest/gtest.h>

namespace bv::vaultfs {
namespace {

TEST(NodeTableTest, LookupsGiveStableIdsAndPaths) {
  NodeTable table;
  const NodeId d = *table.lookup(NodeTable::kRoot, "d");
  const NodeId f = *table.lookup(d, "f");
  EXPECT_EQ(table.lookup(d, "f"), f);
  EXPECT_EQ(table.path(NodeTable::kRoot), "");
  EXPECT_EQ(table.path(f), "d/f");
  EXPECT_EQ(table.childPath(d, "g"), "d/g");
}

TEST(NodeTableTest, RenameMovesTheSubtreeAndOrphansTheReplacedNode) {
  NodeTable table;
  const NodeId d = *table.lookup(NodeTable::kRoot, "d");
  const NodeId f = *table.lookup(d, "f");
  const NodeId e = *table.lookup(NodeTable::kRoot, "e");
  table.renamed(NodeTable::kRoot, "d", NodeTable::kRoot, "e", false);
  EXPECT_EQ(table.path(f), "e/f");
  EXPECT_EQ(table.path(e), std::nullopt);  // replaced: kept until forgotten, without a path
  EXPECT_EQ(table.lookup(NodeTable::kRoot, "e"), d);

  table.renamed(NodeTable::kRoot, "e", NodeTable::kRoot, "x", true);  // exchange with nothing
  EXPECT_EQ(table.path(f), "x/f");
}

TEST(NodeTableTest, ExchangeSwapsTwoNames) {
  NodeTable table;
  const NodeId a = *table.lookup(NodeTable::kRoot, "a");
  const NodeId b = *table.lookup(NodeTable::kRoot, "b");
  table.renamed(NodeTable::kRoot, "a", NodeTable::kRoot, "b", true);
  EXPECT_EQ(table.path(a), "b");
  EXPECT_EQ(table.path(b), "a");
}

TEST(NodeTableTest, NodesGoWhenForgottenAndChildless) {
  NodeTable table;
  const NodeId d = *table.lookup(NodeTable::kRoot, "d");
  const NodeId f = *table.lookup(d, "f");
  EXPECT_EQ(table.size(), 3u);
  table.forget(d, 1);  // still the parent of f
  EXPECT_EQ(table.path(f), "d/f");
  table.unlinked(d, "f");
  EXPECT_EQ(table.path(f), std::nullopt);
  EXPECT_EQ(table.lookup(f, "x"), std::nullopt);
  table.forget(f, 1);
  EXPECT_EQ(table.size(), 1u);  // f, then d with it
}

}  // namespace
}  // namespace bv::vaultfs
