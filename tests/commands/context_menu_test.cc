/*
 * Builds real files with pinning attributes in a temporary directory, selects some of them in a
 * test host and checks the context menu that comes back. The fixture registers one directory as a
 * vault mount and leaves a second one off it. The first test runs a table of selections and
 * compares titles, order, enabled state and one log message. The second looks at the menu's
 * structure, actions and targets, and at the different menu kinds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/extension_fixture.h"
#include "tests/support/temp_dir.h"

namespace bv {
namespace {

using testing::ExtensionEnvironment;
using testing::TempDir;

constexpr char kAttr[] = "user.bv.isPinned";
constexpr char kDisabled[] = " (disabled)";

// The submenu as "Title" entries, disabled ones marked.
std::vector<std::string> describe(const Menu& menu) {
  std::vector<std::string> out;
  // Checked before items[0] is used. No case expects this marker, so a menu of the wrong shape
  // fails the comparison instead of crashing the test.
  if (menu.items.size() != 1 || !menu.items[0].submenu) {
    out.push_back("<malformed>");
    return out;
  }
  for (const MenuItem& item : menu.items[0].submenu->items) {
    // A disabled Pin reads "Pin (disabled)", so comparing the strings checks title, order and
    // state at once.
    out.push_back(item.title + (item.enabled ? "" : kDisabled));
  }
  return out;
}

// One item of a case: a path below the volume, whether it is a directory,
// and its status (nullopt: no attribute is set).
struct Item {
  std::string path;
  bool directory;
  std::optional<std::string> status;
};

struct MenuCase {
  const char* name;
  std::vector<Item> tree;              // made before selecting
  std::vector<std::string> selection;  // paths below the volume; "!x" lies off it
  // When true, `selection` is ignored.
  bool selectNothing;                  // nullopt selection
  std::vector<std::string> expected;
  bool invalidLogged;
};

class ContextMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = tmp_.dir("Vault");
    off_ = tmp_.dir("Elsewhere");
    // Only vault_ is added as a mount; that is what puts paths under off_ off the volumes.
    env_.mounts->add(vault_, "fuse.bv-vaultfs", "brindleVault");
    // Needs a temporary directory whose filesystem takes user attributes. A failed assertion here
    // makes the framework skip the test body.
    ASSERT_TRUE(testing::setAttr(vault_, kAttr, "unpinned"));
    extension_ = env_.create();
  }

  // Members are destroyed from last to first, so extension_ drops its reference before the
  // directories and the environment go.
  ExtensionEnvironment env_;
  TempDir tmp_;
  std::string vault_;
  std::string off_;
  std::shared_ptr<BrindleVaultFinderSync> extension_;
};

// What the menu still offers when no pinning command applies.
const std::vector<std::string> kFastOnly = {"Fast Copy To...", "Fast Move To..."};

// The pinning commands come first, as the comparison is sensitive to order.
std::vector<std::string> with(std::vector<std::string> pinning) {
  pinning.insert(pinning.end(), kFastOnly.begin(), kFastOnly.end());
  return pinning;
}

TEST_F(ContextMenu, OffersCommandsByTheStatusesOfTheSelectionAndItsParents) {
  // Fifteen pinned files and an unpinned sixteenth. Were the last one's status examined, Pin would
  // be offered next to Unpin.
  std::vector<Item> sixteen = {{"u", true, "unpinned"}};
  std::vector<std::string> sixteenSelected;
  for (int i = 0; i < 15; ++i) {
    sixteen.push_back({"u/p" + std::to_string(i), false, "pinned"});
    sixteenSelected.push_back("u/p" + std::to_string(i));
  }
  sixteen.push_back({"u/last", false, "unpinned"});
  sixteenSelected.push_back("u/last");
  std::vector<std::string> twenty;
  for (int i = 0; i < 19; ++i) {
    // Only p0 to p14 exist, so the index wraps: i = 15 selects p0 again and i = 18 selects p3. A
    // name such as p15 would be a missing item and read invalid.
    twenty.push_back("u/p" + std::to_string(i % 15));
  }
  twenty.push_back("!outside");

  // The volume check covers even the 20th item, while the status of the 16th has no effect. In the
  // early stop case the first two items already bring in Pin, Unpin and Reset Pinning, so the
  // invalid third neither disables Pin nor gets logged. Statuses match as exact text: "Pinned" and
  // an empty value offer no pinning command.
  const MenuCase cases[] = {
      {"nothing selected", {}, {}, true, kFastOnly, false},
      {"empty selection", {}, {}, false, kFastOnly, false},
      {"one item off the volumes",
       {{"f", false, "unpinned"}},
       {"f", "!outside"},
       false,
       kFastOnly,
       false},
      {"20th of 20 off the volumes", sixteen, twenty, false, kFastOnly, false},
      {"16th item unexamined", sixteen, sixteenSelected, false, with({"Unpin"}), false},
      {"invalid alone",
       {{"bad", false, "invalid"}},
       {"bad"},
       false,
       with({std::string("Pin") + kDisabled}),
       true},
      {"invalid with unpinned",
       {{"bad", false, "invalid"}, {"u", false, "unpinned"}},
       {"bad", "u"},
       false,
       with({std::string("Pin") + kDisabled}),
       true},
      // Selected, then gone before the menu: nothing there reads invalid.
      {"missing item",
       {{"u", false, "unpinned"}},
       {"u", "gone"},
       false,
       with({std::string("Pin") + kDisabled}),
       true},
      {"parent pinned file",
       {{"pp", false, "parent pinned"}},
       {"pp"},
       false,
       with({"Pin", "Unpin"}),
       false},
      {"pinned file in pinned directory",
       {{"d", true, "pinned"}, {"d/f", false, "pinned"}},
       {"d/f"},
       false,
       with({"Unpin", "Reset Pinning"}),
       false},
      {"pinned directory in pinned directory",
       {{"d", true, "pinned"}, {"d/s", true, "pinned"}},
       {"d/s"},
       false,
       with({"Unpin"}),
       false},
      {"unpinned directory in in-progress directory",
       {{"d", true, "in progress"}, {"d/s", true, "unpinned"}},
       {"d/s"},
       false,
       with({"Pin", "Reset Pinning"}),
       false},
      {"in-progress file in pinned directory",
       {{"d", true, "pinned"}, {"d/f", false, "in progress"}},
       {"d/f"},
       false,
       with({"Unpin"}),
       false},
      {"early stop before the invalid item",
       {{"d", true, "pinned"},
        {"d/f", false, "pinned"},
        {"u", false, "unpinned"},
        {"bad", false, "invalid"}},
       {"d/f", "u", "bad"},
       false,
       with({"Pin", "Unpin", "Reset Pinning"}),
       false},
      {"two items of one pinned directory",
       {{"d", true, "pinned"}, {"d/a", false, "pinned"}, {"d/b", false, "unpinned"}},
       {"d/a", "d/b"},
       false,
       with({"Pin", "Unpin", "Reset Pinning"}),
       false},
      {"foreign statuses only",
       {{"x", false, "Pinned"}, {"y", false, ""}},
       {"x", "y"},
       false,
       kFastOnly,
       false},
  };

  int round = 0;
  for (const MenuCase& c : cases) {
    // Each case in a fresh subdirectory of the volume.
    const std::string base = vault_ + "/case" + std::to_string(round++);
    std::filesystem::create_directories(base);
    // Parents' statuses count too, so the directory above each case's items gets a known one.
    ASSERT_TRUE(testing::setAttr(base, kAttr, "unpinned"));
    // Entries are made in order, and a file's directory must come before it, as "u" does before
    // "u/p0": opening an ofstream creates no directories.
    for (const Item& item : c.tree) {
      const std::string path = base + "/" + item.path;
      if (item.directory) {
        std::filesystem::create_directories(path);
      } else {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its attribute is set.
        std::ofstream(path) << "x";
      }
      if (item.status) {
        ASSERT_TRUE(testing::setAttr(path, kAttr, *item.status));
      }
    }
    if (c.selectNothing) {
      // No selection at all is a different input from an empty list, though both expect the same
      // menu.
      env_.host->setSelection(std::nullopt);
    } else {
      std::vector<FileURL> urls;
      for (const std::string& s : c.selection) {
        // "!outside" becomes a path under off_ where no file is made. It still counts as off the
        // volumes, whereas "gone", missing on the volume, counts as invalid.
        urls.push_back(s[0] == '!' ? FileURL::fileURLWithPath(off_ + "/" + s.substr(1))
                                   : FileURL::fileURLWithPath(base + "/" + s));
      }
      env_.host->setSelection(urls);
    }
    // Drops what earlier cases logged; otherwise the message from an invalid case would still be
    // found in the next one, which expects none.
    env_.sink->clear();
    EXPECT_EQ(describe(env_.host->menu()), c.expected) << c.name;
    // Compared with the flag, so an unexpected message fails as well as a missing one.
    EXPECT_EQ(env_.sink->contains("disabling Pin action because of invalid pinning status"),
              c.invalidLogged)
        << c.name;
  }
}

TEST_F(ContextMenu, EveryKindGetsTheSameMenuOfItemsAimedAtTheExtension) {
  const std::string file = tmp_.file("Vault/f");
  // This status under an unpinned parent offers both Pin and Unpin but not Reset Pinning, which
  // gives the four entries expected below.
  ASSERT_TRUE(testing::setAttr(file, kAttr, "parent pinned"));
  env_.host->setSelection(std::vector<FileURL>{FileURL::fileURLWithPath(file)});
  const Menu first = env_.host->menu(MenuKind::kContextualMenuForItems);
  for (const MenuKind kind : {MenuKind::kContextualMenuForContainer,
                              MenuKind::kContextualMenuForSidebar, MenuKind::kToolbarItemMenu}) {
    // Compares titles and enabled state only; actions and targets are checked on the first menu
    // alone.
    EXPECT_EQ(describe(env_.host->menu(kind)), describe(first));
  }
  EXPECT_TRUE(env_.sink->contains(
      "menuForMenuKind: called for kind: 3 (Bundle: kesto.BrindleVault.FinderSync)"));

  EXPECT_EQ(first.title, "");
  ASSERT_EQ(first.items.size(), 1u);
  const MenuItem& top = first.items[0];
  EXPECT_EQ(top.title, "Brindle Vault");
  EXPECT_EQ(top.action, "");
  // A weak pointer that was never set also reads as expired. With the empty action it shows that
  // the top item only opens its submenu.
  EXPECT_TRUE(top.target.expired());
  ASSERT_TRUE(top.submenu);
  EXPECT_EQ(top.submenu->title, "Brindle Vault");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Pin", "pinSelectedFiles:"},
      {"Unpin", "unpinSelectedFiles:"},
      {"Fast Copy To...", "fastCopyToBrindleVault:"},
      {"Fast Move To...", "fastMoveToBrindleVault:"},
  };
  // Must stop the test on a mismatch, because the loop indexes both lists by the expected size.
  ASSERT_EQ(top.submenu->items.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const MenuItem& item = top.submenu->items[i];
    EXPECT_EQ(item.title, expected[i].first);
    EXPECT_EQ(item.action, expected[i].second);
    EXPECT_EQ(item.keyEquivalent, "");
    // Items hold their target weakly; lock() yields the extension here because the fixture's
    // extension_ keeps it alive.
    EXPECT_EQ(item.target.lock().get(), extension_.get());
    EXPECT_TRUE(item.enabled);
    EXPECT_FALSE(item.submenu);
  }
}

}  // namespace
}  // namespace bv
