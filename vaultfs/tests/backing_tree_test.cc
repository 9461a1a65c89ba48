// Paths beneath the backing root are reached without following any symlink,
// with openat2() and with the component walk that stands in where it is
// missing.
#include "vaultfs/backing_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace bv::vaultfs {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// root/ (the backing root): d/f, d/e/g, inside -> d (symlink), out -> ../outside
// (symlink), file -> d/f (symlink); outside/victim beside the root.
class BackingTreeTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The switch belongs to the class, not to one tree, so it is set before the tree is built and
    // put back in TearDown() for the tests that follow.
    BackingTree::forceComponentWalk(GetParam());
    std::string pattern = (fs::temp_directory_path() / "bv-backing-tree-XXXXXX").string();
    // mkdtemp() writes the chosen name over the X's in place, so it gets the string's own buffer,
    // which then holds the real path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    root_ = top_ / "root";
    fs::create_directories(root_ / "d/e");
    fs::create_directories(top_ / "outside");
    std::ofstream(root_ / "d/f") << "f";
    std::ofstream(root_ / "d/e/g") << "g";
    std::ofstream(top_ / "outside/victim") << "victim";
    fs::create_directory_symlink("d", root_ / "inside");
    fs::create_directory_symlink("../outside", root_ / "out");
    fs::create_symlink("d/f", root_ / "file");
    tree_ = std::make_unique<BackingTree>(root_.string());
  }
  void TearDown() override {
    tree_.reset();
    BackingTree::forceComponentWalk(false);
    std::error_code ignored;
    fs::remove_all(top_, ignored);
  }

  // The error of reaching `path` as an item and stating it, 0 if it works.
  int statError(const std::string& path) {
    struct stat st {};
    // A failure to reach the item is not checked apart: the tests expect stat() to fail on such an
    // item with the errno of reaching it, such as EXDEV for a path that leaves the root.
    return BackingTree::stat(tree_->item(path), &st) == 0 ? 0 : errno;
  }

  fs::path top_;
  fs::path root_;
  std::unique_ptr<BackingTree> tree_;
};

TEST_P(BackingTreeTest, ItemsAreReachedBeneathTheRoot) {
  struct stat st {};
  ASSERT_EQ(BackingTree::stat(tree_->item(""), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(BackingTree::stat(tree_->item("d/e/g"), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(statError("d/missing"), ENOENT);

  const int fd = BackingTree::open(tree_->item("d/e/g"), O_RDONLY);
  ASSERT_GE(fd, 0);
  char byte = 0;
  EXPECT_EQ(::read(fd, &byte, 1), 1);
  EXPECT_EQ(byte, 'g');
  ::close(fd);

  const int dir = tree_->openDirectory("d", O_RDONLY);
  ASSERT_GE(dir, 0);
  // The stream takes over the descriptor, so closedir() closes it and it must not be closed again.
  DIR* stream = ::fdopendir(dir);
  ASSERT_NE(stream, nullptr);
  std::set<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    names.insert(entry->d_name);
  }
  ::closedir(stream);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "e", "f"}));
}

TEST_P(BackingTreeTest, NoSymlinkIsFollowedOnTheWay) {
  // Out of the tree or within it: a directory on the way must be a directory.
  EXPECT_NE(statError("out/victim"), 0);
  // The target of "inside" lies within the tree and d/f exists, so this fails only because a
  // symlink stands on the way.
  EXPECT_NE(statError("inside/f"), 0);
  EXPECT_NE(statError("inside/e/g"), 0);
  EXPECT_LT(tree_->openDirectory("out", O_RDONLY), 0);
  EXPECT_LT(tree_->openDirectory("inside", O_PATH), 0);
  // Had the symlink been followed, O_TRUNC would have emptied the file outside; its content is
  // read back below to show that it was not touched.
  EXPECT_EQ(BackingTree::open(tree_->item("out/victim"), O_WRONLY | O_TRUNC), -1);
  EXPECT_EQ(tree_->setAttribute("out/victim", "user.x", "1", 1, 0), -1);
  EXPECT_EQ(readAll(top_ / "outside/victim"), "victim");

  EXPECT_EQ(statError("../outside/victim"), EXDEV);
  // This path would end at the root itself and leave nothing, yet a last component of ".." is
  // refused, with EINVAL and not EXDEV.
  EXPECT_EQ(tree_->item("d/..").error(), EINVAL);
}

TEST_P(BackingTreeTest, AFinalSymlinkIsTheSymlinkItself) {
  struct stat st {};
  // Only the last component may be a symlink, and stat() then describes the link, not the
  // directory it points to.
  ASSERT_EQ(BackingTree::stat(tree_->item("out"), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // Each call has its own error for a final symlink: ELOOP for open, EOPNOTSUPP for chmod, EINVAL
  // for truncate. A directory gives EISDIR for truncate, so the two cases stay apart.
  EXPECT_EQ(BackingTree::open(tree_->item("file"), O_RDONLY), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(BackingTree::chmod(tree_->item("file"), 0777), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(BackingTree::truncate(tree_->item("file"), 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(BackingTree::truncate(tree_->item("d"), 0), -1);
  EXPECT_EQ(errno, EISDIR);
  char value[8];
  EXPECT_EQ(tree_->getAttribute("file", "user.x", value, sizeof(value)), -1);
  EXPECT_EQ(tree_->setAttribute("file", "user.x", "1", 1, 0), -1);  // not on d/f
  // The target is asked directly, past the tree, to show that the attribute did not land on it;
  // the content check after it shows the same for truncate().
  EXPECT_EQ(::getxattr((root_ / "d/f").c_str(), "user.x", value, sizeof(value)), -1);
  EXPECT_EQ(readAll(root_ / "d/f"), "f");
}

TEST_P(BackingTreeTest, CallsWithoutAnAtFormActOnTheItem) {
  ASSERT_EQ(BackingTree::chmod(tree_->item("d/f"), 0600), 0);
  EXPECT_EQ(fs::status(root_ / "d/f").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(BackingTree::truncate(tree_->item("d/e/g"), 0), 0);
  EXPECT_EQ(fs::file_size(root_ / "d/e/g"), 0u);

  // The root, a directory and a regular file go through the same steps, as the empty path has no
  // last component to act on.
  for (const char* item : {"", "d", "d/e/g"}) {
    ASSERT_EQ(tree_->setAttribute(item, "user.color", "blue", 4, 0), 0) << item;
    char value[8];
    ASSERT_EQ(tree_->getAttribute(item, "user.color", value, sizeof(value)), 4) << item;
    EXPECT_EQ(std::string(value, 4), "blue");
    char list[64];
    const ssize_t size = tree_->listAttributes(item, list, sizeof(list));
    // The list holds names that each end in a NUL byte. sizeof counts that byte, so the expected
    // string is 11 bytes long: 10 for the name and 1 for its end.
    EXPECT_EQ(std::string(list, size > 0 ? static_cast<size_t>(size) : 0),
              std::string("user.color", sizeof("user.color")))
        << item;
    ASSERT_EQ(tree_->removeAttribute(item, "user.color"), 0) << item;
    EXPECT_EQ(tree_->getAttribute(item, "user.color", value, sizeof(value)), -1);
    EXPECT_EQ(errno, ENODATA);
  }
  EXPECT_EQ(::getxattr(root_.c_str(), "user.color", nullptr, 0), -1);
}

TEST_P(BackingTreeTest, AMissingRootFailsEveryCall) {
  // Building a tree on a missing directory does not fail by itself. The error shows in each later
  // call, and ENOENT is reported even for "", which elsewhere is the root that always exists.
  const BackingTree missing((top_ / "none").string());
  EXPECT_LT(missing.rootFd(), 0);
  EXPECT_EQ(missing.item("d/f").error(), ENOENT);
  EXPECT_EQ(missing.item("").error(), ENOENT);
  EXPECT_EQ(missing.openDirectory("d", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Resolution,
                         BackingTreeTest,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           // The parameter is the value given to forceComponentWalk(), so each
                           // test runs once per way of resolving paths and its name tells which
                           // one failed.
                           return param.param ? "ComponentWalk" : "Openat2";
                         });

}  // namespace
}  // namespace bv::vaultfs
