// The status attribute on a real mount: derivation, requests, persistence.
#include <sys/xattr.h>

#include <cerrno>
#include <filesystem>

#include "vaultfs/tests/vault_test_support.h"

namespace bv::vaultfs::test {
namespace {

namespace fs = std::filesystem;

// Changes last a minute here, so "in progress" is seen for sure; the settle
// command ends them when a test wants the final statuses.
class StatusTest : public VaultTest {
 protected:
  // SetUp() calls this to build the mount, so nothing in here may use vault() yet.
  VaultMountOptions options() override {
    VaultMountOptions o;
    o.delay = 60s;
    return o;
  }

  // A failed ASSERT leaves only this helper, not the test that called it; that test goes on with
  // its changes still under way.
  void settle() { ASSERT_EQ(vault().control("settle"), "ok"); }

  // d/  d/f  d/sub/  d/sub/g  d/own/ (own: unpinned)  d/own/x  top.txt
  void makeTree() {
    fs::create_directories(vault().path("d/sub"));
    fs::create_directories(vault().path("d/own"));
    for (const char* file : {"d/f", "d/sub/g", "d/own/x", "top.txt"}) {
      writeFile(vault().path(file), "x");
    }
    // The request gives d/own a pinning of its own, although its status reads the same as before.
    // It is settled here so that a test's first request starts with no change pending.
    ASSERT_EQ(requestStatus(vault().path("d/own"), "unpinned"), 0);
    settle();
  }
};

TEST_F(StatusTest, EveryItemStartsUnpinned) {
  makeTree();
  // d/own and d/own/x are left out: makeTree() already made a request for d/own, so they no longer
  // show the starting state.
  for (const char* item : {"", "d", "d/f", "d/sub/g", "top.txt"}) {
    EXPECT_EQ(statusOf(vault().path(item)), "unpinned") << item;
  }
}

TEST_F(StatusTest, PinIsInProgressUntilTheChangeEnds) {
  writeFile(vault().path("a.txt"), "x");
  ASSERT_EQ(requestStatus(vault().path("a.txt"), "pinned"), 0);
  // Must be read before settle(); afterwards the passing state is gone.
  EXPECT_EQ(statusOf(vault().path("a.txt")), "in progress");
  settle();
  EXPECT_EQ(statusOf(vault().path("a.txt")), "pinned");
}

TEST_F(StatusTest, DirectoryChangeMovesItsFollowersAlong) {
  makeTree();
  ASSERT_EQ(requestStatus(vault().path("d"), "pinned"), 0);
  // One table serves both passes, so each item is checked under the same request before and after
  // settle().
  struct Case {
    const char* item;
    const char* during;
    const char* after;
  };
  const Case cases[] = {
      {"d", "in progress", "pinned"},
      {"d/f", "in progress", "parent pinned"},
      {"d/sub", "in progress", "parent pinned"},
      {"d/sub/g", "in progress", "parent pinned"},
      {"d/own", "unpinned", "unpinned"},    // has its own pinning
      {"d/own/x", "unpinned", "unpinned"},  // follows d/own, not d
      {"top.txt", "unpinned", "unpinned"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusOf(vault().path(c.item)), c.during) << c.item;
  }
  settle();
  for (const Case& c : cases) {
    EXPECT_EQ(statusOf(vault().path(c.item)), c.after) << c.item;
  }
}

TEST_F(StatusTest, ResetDropsOwnPinningAndFollowsTheParentAgain) {
  makeTree();
  ASSERT_EQ(requestStatus(vault().path("d"), "pinned"), 0);
  // Sent while the change of d is still under way; the one settle() below ends both.
  ASSERT_EQ(requestStatus(vault().path("d/f"), "unpinned"), 0);
  settle();
  // The reset proves something only if d/f differs from its parent first, hence an ASSERT.
  ASSERT_EQ(statusOf(vault().path("d/f")), "unpinned");

  ASSERT_EQ(requestStatus(vault().path("d/f"), "reset"), 0);
  EXPECT_EQ(statusOf(vault().path("d/f")), "in progress");
  settle();
  EXPECT_EQ(statusOf(vault().path("d/f")), "parent pinned");

  // Reset of the directory: its followers follow the root, which is unpinned.
  ASSERT_EQ(requestStatus(vault().path("d"), "reset"), 0);
  EXPECT_EQ(statusOf(vault().path("d/sub/g")), "in progress");
  settle();
  EXPECT_EQ(statusOf(vault().path("d")), "unpinned");
  EXPECT_EQ(statusOf(vault().path("d/sub/g")), "unpinned");
}

TEST_F(StatusTest, OnlyTheThreeRequestsAreAccepted) {
  writeFile(vault().path("a.txt"), "x");
  // Views with explicit lengths, because a plain C string would end at the NUL: the fourth value
  // has 7 bytes, "pinned" and its NUL, and must not pass as the 6-byte request.
  const std::string_view refused[] = {
      "",
      "Pinned",
      "pinned\n",
      std::string_view("pinned\0", 7),
      "parent pinned",  // the status, not the request: "reset" asks for it
      "in progress",
      "bv:INVALID",
  };
  for (std::string_view value : refused) {
    EXPECT_EQ(requestStatus(vault().path("a.txt"), value), EINVAL) << "'" << value << "'";
  }
  EXPECT_EQ(statusOf(vault().path("a.txt")), "unpinned");
  // A refused value must not leave a change behind either, which the unchanged status alone would
  // not show.
  EXPECT_EQ(vault().control("status").find("changes=0") != std::string::npos, true);
}

TEST_F(StatusTest, StatusAttributeCannotBeRemovedOrCreated) {
  writeFile(vault().path("a.txt"), "x");
  const fs::path file = vault().path("a.txt");
  const char* path = file.c_str();
  EXPECT_EQ(::removexattr(path, "user.bv.isPinned"), -1);
  EXPECT_EQ(errno, EPERM);
  // The attribute counts as existing even on a file nobody ever made a request for, so creating it
  // fails and replacing it works.
  EXPECT_EQ(::setxattr(path, "user.bv.isPinned", "pinned", 6, XATTR_CREATE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(::setxattr(path, "user.bv.isPinned", "pinned", 6, XATTR_REPLACE), 0);
}

TEST_F(StatusTest, OwnPinningIsStoredPrivatelyAndSurvivesRemount) {
  fs::create_directories(vault().path("d"));
  writeFile(vault().path("d/f"), "x");
  ASSERT_EQ(requestStatus(vault().path("d"), "pinned"), 0);
  settle();

  // Kept with the backing item, invisible through the mount.
  char value[32];
  const ssize_t size =
      ::getxattr(vault().backingPath("d").c_str(), "user.bvvaultfs.own", value, sizeof(value));
  // A failed read gives -1, clamped to 0 here: the comparison then fails on an empty string
  // instead of building one of a huge length.
  EXPECT_EQ(std::string(value, static_cast<size_t>(std::max<ssize_t>(size, 0))), "pinned");
  EXPECT_EQ(::getxattr(vault().path("d").c_str(), "user.bvvaultfs.own", value, sizeof(value)), -1);
  EXPECT_EQ(errno, ENODATA);

  ASSERT_EQ(vault().unmount(), "");
  // The first process has to be gone before the second mount, so that the statuses below come from
  // what was stored and not from its memory.
  ASSERT_EQ(vault().waitForExit(), 0);
  ASSERT_EQ(vault().mount(), "");
  EXPECT_EQ(statusOf(vault().path("d")), "pinned");
  EXPECT_EQ(statusOf(vault().path("d/f")), "parent pinned");
}

TEST_F(StatusTest, ChangeUnderWayMovesWithARename) {
  fs::create_directories(vault().path("d"));
  writeFile(vault().path("d/f"), "x");
  ASSERT_EQ(requestStatus(vault().path("d"), "pinned"), 0);
  // No settle() before the rename: the pending change was requested under the name d and has to be
  // found under e.
  fs::rename(vault().path("d"), vault().path("e"));
  EXPECT_EQ(statusOf(vault().path("e/f")), "in progress");
  settle();
  EXPECT_EQ(statusOf(vault().path("e")), "pinned");
  EXPECT_EQ(statusOf(vault().path("e/f")), "parent pinned");
}

}  // namespace
}  // namespace bv::vaultfs::test
