// Ordinary file operations pass through to the backing directory.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "vaultfs/mountinfo.h"
#include "vaultfs/tests/vault_test_support.h"

namespace bv::vaultfs::test {
namespace {

namespace fs = std::filesystem;

class PassThroughTest : public VaultTest {};

std::set<std::string> listing(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST_F(PassThroughTest, MountIsNamedBrindleVault) {
  const auto top = topMountAt(readMountInfo(), vault().root().string());
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->source, "brindleVault");
  EXPECT_EQ(top->typeName, "fuse.bv-vaultfs");
}

TEST_F(PassThroughTest, FilesAreCreatedWrittenRenamedAndRemoved) {
  writeFile(vault().path("a.txt"), "hello");
  EXPECT_EQ(readFile(vault().backingPath("a.txt")), "hello");
  { std::ofstream(vault().path("a.txt"), std::ios::app) << " world"; }
  EXPECT_EQ(readFile(vault().path("a.txt")), "hello world");
  fs::resize_file(vault().path("a.txt"), 5);
  EXPECT_EQ(fs::file_size(vault().path("a.txt")), 5u);

  fs::rename(vault().path("a.txt"), vault().path("b.txt"));
  EXPECT_FALSE(fs::exists(vault().backingPath("a.txt")));
  EXPECT_EQ(readFile(vault().path("b.txt")), "hello");

  // Changes in the backing directory show through too.
  writeFile(vault().backingPath("c.txt"), "from behind");
  EXPECT_EQ(readFile(vault().path("c.txt")), "from behind");

  fs::remove(vault().path("b.txt"));
  EXPECT_FALSE(fs::exists(vault().backingPath("b.txt")));
  EXPECT_EQ(listing(vault().root()), std::set<std::string>{"c.txt"});
}

TEST_F(PassThroughTest, OpenFileSurvivesUnlinkAndRenameOverIt) {
  writeFile(vault().path("old"), "old content");
  const int fd = ::open(vault().path("old").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  writeFile(vault().path("new"), "new content");
  fs::rename(vault().path("new"), vault().path("old"));
  char buffer[32] = {};
  EXPECT_EQ(::pread(fd, buffer, sizeof(buffer) - 1, 0), 11);
  EXPECT_STREQ(buffer, "old content");
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  EXPECT_EQ(readFile(vault().path("old")), "new content");
}

TEST_F(PassThroughTest, DirectoriesAreMadeListedAndRemoved) {
  fs::create_directories(vault().path("d/e"));
  writeFile(vault().path("d/f"), "x");
  EXPECT_TRUE(fs::is_directory(vault().backingPath("d/e")));
  EXPECT_EQ(listing(vault().path("d")), (std::set<std::string>{"e", "f"}));

  EXPECT_EQ(::rmdir(vault().path("d").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  fs::rename(vault().path("d"), vault().path("moved"));
  EXPECT_EQ(readFile(vault().path("moved/f")), "x");
  EXPECT_EQ(fs::remove_all(vault().path("moved")), 3u);
  EXPECT_TRUE(listing(vault().backing()).empty());
}

TEST_F(PassThroughTest, LinksModesTimesAndStatfs) {
  writeFile(vault().path("target"), "x");
  fs::create_symlink("target", vault().path("link"));
  EXPECT_EQ(fs::read_symlink(vault().path("link")), "target");
  EXPECT_EQ(fs::read_symlink(vault().backingPath("link")), "target");
  EXPECT_EQ(readFile(vault().path("link")), "x");

  fs::permissions(vault().path("target"), fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(fs::status(vault().backingPath("target")).permissions(),
            fs::perms::owner_read | fs::perms::group_read);

  const timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, vault().path("target").c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(vault().backingPath("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);

  ASSERT_EQ(::link(vault().path("target").c_str(), vault().path("hard").c_str()), 0);
  EXPECT_EQ(fs::hard_link_count(vault().backingPath("target")), 2u);

  struct statvfs through {};
  struct statvfs behind {};
  ASSERT_EQ(::statvfs(vault().root().c_str(), &through), 0);
  ASSERT_EQ(::statvfs(vault().backing().c_str(), &behind), 0);
  EXPECT_EQ(through.f_blocks, behind.f_blocks);
}

TEST_F(PassThroughTest, UserAttributesRoundTripBesideTheStatus) {
  writeFile(vault().path("a.txt"), "x");
  const fs::path file = vault().path("a.txt");
  ASSERT_EQ(::setxattr(file.c_str(), "user.color", "blue", 4, 0), 0);
  char value[32];
  ASSERT_EQ(::getxattr(file.c_str(), "user.color", value, sizeof(value)), 4);
  EXPECT_EQ(std::string(value, 4), "blue");
  EXPECT_EQ(::getxattr(vault().backingPath("a.txt").c_str(), "user.color", value, sizeof(value)),
            4);

  auto names = [](const fs::path& path) {
    char list[256];
    const ssize_t size = ::listxattr(path.c_str(), list, sizeof(list));
    std::set<std::string> out;
    for (ssize_t pos = 0; pos < size; pos += static_cast<ssize_t>(std::strlen(list + pos)) + 1) {
      out.insert(list + pos);
    }
    return out;
  };
  ASSERT_EQ(requestStatus(file, "pinned"), 0);  // stores the private attribute
  EXPECT_EQ(names(file), (std::set<std::string>{"user.color", "user.bv.isPinned"}));
  EXPECT_EQ(names(vault().root()),
            (std::set<std::string>{"user.bv.isPinned", "user.bv.fuseReady"}));

  // The private namespace can be neither read nor written through the mount.
  EXPECT_EQ(::setxattr(file.c_str(), "user.bvvaultfs.own", "pinned", 6, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::getxattr(file.c_str(), "user.bv.fuseReady", value, sizeof(value)), -1);
  EXPECT_EQ(errno, ENODATA);

  ASSERT_EQ(::removexattr(file.c_str(), "user.color"), 0);
  EXPECT_EQ(::getxattr(file.c_str(), "user.color", value, sizeof(value)), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(::getxattr(file.c_str(), "user.bv.isPinned", value, 2), -1);
  EXPECT_EQ(errno, ERANGE);
}

TEST_F(PassThroughTest, FusermountUnmountEndsTheProcess) {
  ASSERT_EQ(vault().unmount(), "");
  EXPECT_EQ(vault().waitForExit(), 0);
}

TEST_F(PassThroughTest, SigintUnmountsCleanly) {
  ASSERT_EQ(::kill(vault().pid(), SIGINT), 0);
  EXPECT_EQ(vault().waitForExit(), 0);
  EXPECT_FALSE(vault().isMounted());
}

// SIGKILL leaves a dead mount behind; the next helper clears it away.
TEST(VaultSweepTest, DeadMountsOfKilledFilesystemsAreSwept) {
  BV_REQUIRE_VAULTFS();
  VaultMount vault;
  ASSERT_EQ(vault.mount(), "");
  ASSERT_EQ(::kill(vault.pid(), SIGKILL), 0);
  EXPECT_EQ(vault.waitForExit(), 128 + SIGKILL);
  VaultMount::sweepDeadMounts();
  EXPECT_FALSE(vault.isMounted());
  // A test running beside this one may have swept first and still be
  // removing the directory.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (fs::exists(vault.root().parent_path()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(fs::exists(vault.root().parent_path()));
}

TEST(VaultHelpTest, HelpDocumentsEveryOptionAndCommand) {
  const std::string line = VaultMount::binary().string() + " --help";
  FILE* pipe = ::popen(line.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string help;
  char buffer[256];
  while (::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    help += buffer;
  }
  EXPECT_EQ(::pclose(pipe), 0);
  for (const char* word :
       {"--delay-ms",    "--feed-queue", "--no-feed",    "--control", "--max-threads",
        "--foreground",  "--debug",      "-o OPT",       "--help",    "--version",
        "refuse-writes", "fail-reads",   "split-reads",  "end-feeds", "overflow",
        "delay-ms N",    "settle",       "grow-reads N", "status",    "ctl SOCKET"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace bv::vaultfs::test
