// Ordinary file operations pass through to the backing directory.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "vaultfs/mountinfo.h"
#include "vaultfs/tests/vault_test_support.h"

namespace bv::vaultfs::test {
namespace {

namespace fs = std::filesystem;

// Drives a mounted vault with real system calls and compares two views of one tree: path() names
// go through the mount, while backingPath() names reach the backing directory without it. Most
// tests act on one side and check on the other, so an answer the mount merely made up would show.
// Two derived fixtures prepare the umask or the mount options, which have to be in place before
// the mount is made. The sweep test makes its own VaultMount because it kills the filesystem and
// looks at what stays behind, and the help test only runs the binary.
class PassThroughTest : public VaultTest {};

// Returns bare names as a set, so the order in which the filesystem hands out entries cannot
// affect a comparison. The iterator leaves out "." and "..", and throws if the directory cannot be
// opened, which fails the calling test.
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
  // The kernel shows a FUSE mount that has a subtype as "fuse." followed by that subtype.
  EXPECT_EQ(top->typeName, "fuse.bv-vaultfs");
}

TEST_F(PassThroughTest, FilesAreCreatedWrittenRenamedAndRemoved) {
  writeFile(vault().path("a.txt"), "hello");
  EXPECT_EQ(readFile(vault().backingPath("a.txt")), "hello");
  { std::ofstream(vault().path("a.txt"), std::ios::app) << " world"; }
  EXPECT_EQ(readFile(vault().path("a.txt")), "hello world");
  // Cuts the 11 bytes of "hello world" back to 5, which is why the content is "hello" again after
  // the rename below.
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
  // Only c.txt is left: a.txt became b.txt, and b.txt has just been removed.
  EXPECT_EQ(listing(vault().root()), std::set<std::string>{"c.txt"});
}

// The rename takes away the only name of the open file, so reads and fstat must be served from
// what was opened and not by looking the path up again.
TEST_F(PassThroughTest, OpenFileSurvivesUnlinkAndRenameOverIt) {
  writeFile(vault().path("old"), "old content");
  const int fd = ::open(vault().path("old").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  writeFile(vault().path("new"), "new content");
  fs::rename(vault().path("new"), vault().path("old"));
  // Zero-filled, and the read leaves the last byte alone, so the buffer is a terminated string for
  // the comparison below.
  char buffer[32] = {};
  // Both contents are 11 bytes long, so the count shows only that the read was complete; the
  // string comparison tells old from new.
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

  // errno is checked right after the failed call, before another call can overwrite it. ENOTEMPTY
  // shows that the backing directory's own error reaches the caller unchanged.
  EXPECT_EQ(::rmdir(vault().path("d").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  fs::rename(vault().path("d"), vault().path("moved"));
  EXPECT_EQ(readFile(vault().path("moved/f")), "x");
  // remove_all counts the directory itself: "moved", "moved/e" and "moved/f" make 3.
  EXPECT_EQ(fs::remove_all(vault().path("moved")), 3u);
  EXPECT_TRUE(listing(vault().backing()).empty());
}

TEST_F(PassThroughTest, LinksModesTimesAndStatfs) {
  writeFile(vault().path("target"), "x");
  fs::create_symlink("target", vault().path("link"));
  // The link text must be the same from both sides: it is stored as given and not rewritten to a
  // path in the mount or in the backing tree.
  EXPECT_EQ(fs::read_symlink(vault().path("link")), "target");
  EXPECT_EQ(fs::read_symlink(vault().backingPath("link")), "target");
  EXPECT_EQ(readFile(vault().path("link")), "x");

  fs::permissions(vault().path("target"), fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(fs::status(vault().backingPath("target")).permissions(),
            fs::perms::owner_read | fs::perms::group_read);

  // The first entry is the access time, the second the modification time. The odd 500 nanoseconds
  // would be lost if times were passed on in whole seconds or microseconds.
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
  // Compares the total size, which stays put; free counts could change between the two calls
  // through other users of the disk.
  EXPECT_EQ(through.f_blocks, behind.f_blocks);
}

// Every name of one backing file is one node, so the kernel keeps one page
// cache for the file: what is written through one name is read through the
// other at once, and writing back a mapped page of one name does not undo a
// write through the other.
TEST_F(PassThroughTest, HardLinkedNamesShareOnePageCache) {
  // Two pages of 4096 bytes: offsets 0 and 100 lie in the first, which gets mapped, and offset
  // 5000 lies in the second (5000 - 4096 = 904), which is reached by pread only.
  const std::string before(8192, 'a');
  writeFile(vault().path("one"), before);
  ASSERT_EQ(::link(vault().path("one").c_str(), vault().path("two").c_str()), 0);
  struct stat viaOne {};
  struct stat viaTwo {};
  ASSERT_EQ(::stat(vault().path("one").c_str(), &viaOne), 0);
  ASSERT_EQ(::stat(vault().path("two").c_str(), &viaTwo), 0);
  // Equal inode numbers are the visible sign that both names lead to one node; the rest of the
  // test relies on it.
  EXPECT_EQ(viaOne.st_ino, viaTwo.st_ino);
  EXPECT_EQ(viaTwo.st_nlink, 2u);

  const int two = ::open(vault().path("two").c_str(), O_RDWR);
  ASSERT_GE(two, 0);
  void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, two, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  char* page = static_cast<char*>(mapped);
  page[0] = 'M';  // the first page of "two" is read in and dirtied
  char byte = 0;
  ASSERT_EQ(::pread(two, &byte, 1, 5000), 1);  // and the second page read in
  EXPECT_EQ(byte, 'a');

  const int one = ::open(vault().path("one").c_str(), O_WRONLY);
  ASSERT_GE(one, 0);
  // The page already holds the unsaved 'M' from the mapping. With a cache for each name, this byte
  // would reach the file first and the later write-back of the whole page would put the old 'a'
  // over it.
  EXPECT_EQ(::pwrite(one, "W", 1, 100), 1);  // into the mapped page
  EXPECT_EQ(::pwrite(one, "V", 1, 5000), 1);
  ::close(one);

  EXPECT_EQ(page[100], 'W');
  ASSERT_EQ(::pread(two, &byte, 1, 5000), 1);
  EXPECT_EQ(byte, 'V');
  // Forces the dirty mapped page down to the backing file, so the checks on the backing side below
  // see the result of the write-back.
  EXPECT_EQ(::msync(mapped, 4096, MS_SYNC), 0);
  ::munmap(mapped, 4096);
  ::close(two);

  const std::string after = readFile(vault().backingPath("one"));
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[0], 'M');
  EXPECT_EQ(after[100], 'W') << "the write through \"one\" was lost";
  EXPECT_EQ(after[5000], 'V');
  EXPECT_EQ(readFile(vault().path("two")), after);

  // Removing one name leaves the other working.
  ASSERT_EQ(::unlink(vault().path("one").c_str()), 0);
  EXPECT_EQ(readFile(vault().path("two")), after);
  ASSERT_EQ(::stat(vault().path("two").c_str(), &viaTwo), 0);
  EXPECT_EQ(viaTwo.st_nlink, 1u);
}

// Whoever can write the backing tree may swap a directory for a symlink while
// standing in it (here: holding it open). Run as root with allow_other, the
// filesystem would then create, change, list and remove items wherever the
// link points; it must not leave the backing tree. Each operation gets a
// directory of its own: once the kernel sees that a directory became a
// symlink, it refuses everything in it.
TEST_F(PassThroughTest, ASwappedDirectoryDoesNotLeadOutOfTheBackingTree) {
  // A sibling of the backing directory: outside the tree, yet reachable through a symlink planted
  // in it.
  const fs::path outside = vault().backing().parent_path() / "outside";
  writeFile(vault().path("own"), "own");
  const fs::perms fileMode = fs::perms::owner_read | fs::perms::owner_write;

  int round = 0;
  // Runs one operation against a freshly swapped directory. `op` gets a descriptor opened before
  // the swap and the path, which names the symlink afterwards, and must return a negative number.
  // A failed ASSERT in here leaves only this lambda, so the remaining attempts still run.
  auto attempt = [&](const char* what, const std::function<int(int, const fs::path&)>& op) {
    fs::remove_all(outside);
    fs::create_directory(outside);
    // "cached" also exists in the real directory and is known to the kernel before the swap;
    // "victim" exists only outside, so reaching it takes a fresh lookup through the link. Each
    // attempt starts with new copies of both.
    for (const char* item : {"cached", "victim"}) {
      writeFile(outside / item, "outside");
      fs::permissions(outside / item, fileMode);
    }
    const std::string name = "d" + std::to_string(round++);
    fs::create_directory(vault().path(name));
    writeFile(vault().path(name + "/cached"), "inside");  // its entry stays in the kernel's cache
    // Must come before the swap: the descriptor keeps standing for the directory while its name on
    // the backing side comes to mean something else.
    const int standing = ::open(vault().path(name).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(standing, 0) << what;
    // The swap is done on the backing side, so no request through the mount tells the filesystem
    // or the kernel about it.
    fs::rename(vault().backingPath(name), vault().backingPath(name + ".real"));
    fs::create_directory_symlink(outside, vault().backingPath(name));

    EXPECT_LT(op(standing, vault().path(name)), 0) << what << " succeeded";
    ::close(standing);

    // The return value alone is not enough, since an operation could report an error after doing
    // its work. Names, contents, modes and attributes outside must be as they were, and so must
    // the file in the real directory.
    EXPECT_EQ(listing(outside), (std::set<std::string>{"cached", "victim"})) << what;
    for (const char* item : {"cached", "victim"}) {
      EXPECT_EQ(readFile(outside / item), "outside") << what << ": " << item;
      EXPECT_EQ(fs::status(outside / item).permissions(), fileMode) << what << ": " << item;
      char value[8];
      EXPECT_EQ(::getxattr((outside / item).c_str(), "user.x", value, sizeof(value)), -1)
          << what << ": " << item;
    }
    EXPECT_EQ(readFile(vault().backingPath(name + ".real/cached")), "inside") << what;
    EXPECT_FALSE(fs::exists(vault().backingPath("stolen"))) << what;
  };
  // Passes the descriptor number on after closing it, so a successful open still counts as success
  // (0 or more) for `attempt` and leaks nothing.
  auto closing = [](int fd) {
    if (fd >= 0) {
      ::close(fd);
    }
    return fd;
  };

  attempt("create", [&](int dir, const fs::path&) {
    return closing(::openat(dir, "created", O_CREAT | O_WRONLY, 0644));
  });
  attempt("open with O_TRUNC", [&](int dir, const fs::path&) {
    return closing(::openat(dir, "cached", O_WRONLY | O_TRUNC));
  });
  attempt("truncate",
          [](int, const fs::path& dir) { return ::truncate((dir / "cached").c_str(), 0); });
  attempt("mkdir", [](int dir, const fs::path&) { return ::mkdirat(dir, "made", 0755); });
  attempt("mknod",
          [](int dir, const fs::path&) { return ::mknodat(dir, "fifo", S_IFIFO | 0644, 0); });
  attempt("symlink", [](int dir, const fs::path&) { return ::symlinkat("target", dir, "link"); });
  attempt("link", [&](int dir, const fs::path&) {
    return ::linkat(AT_FDCWD, vault().path("own").c_str(), dir, "linked", 0);
  });
  attempt("chmod", [](int dir, const fs::path&) { return ::fchmodat(dir, "cached", 0777, 0); });
  attempt("utimens", [](int dir, const fs::path&) {
    const timespec times[2] = {{1, 0}, {1, 0}};
    return ::utimensat(dir, "cached", times, AT_SYMLINK_NOFOLLOW);
  });
  // Goes by path, as setxattr has no form that takes a directory descriptor.
  attempt("setxattr", [](int, const fs::path& dir) {
    return ::setxattr((dir / "cached").c_str(), "user.x", "1", 1, 0);
  });
  attempt("rename",
          [](int dir, const fs::path&) { return ::renameat(dir, "cached", dir, "renamed"); });
  // Would carry the outside file into the vault as "stolen", the name whose absence `attempt`
  // checks in the backing directory.
  attempt("rename out", [&](int dir, const fs::path&) {
    return ::renameat(dir, "victim", AT_FDCWD, vault().path("stolen").c_str());
  });
  attempt("unlink cached", [](int dir, const fs::path&) { return ::unlinkat(dir, "cached", 0); });
  attempt("unlink", [](int dir, const fs::path&) { return ::unlinkat(dir, "victim", 0); });
  // Listing may succeed here as long as it does not show the outside directory, so the result is
  // turned round: 0, which `attempt` takes as a failure, only if "victim" appears. Opening "."
  // gives the stream a descriptor of its own to close, and a failed openat passes -1 to fdopendir,
  // which then returns null.
  attempt("list", [](int dir, const fs::path&) {
    DIR* stream = ::fdopendir(::openat(dir, ".", O_RDONLY | O_DIRECTORY));
    if (stream == nullptr) {
      return -1;
    }
    bool leaked = false;
    while (const dirent* entry = ::readdir(stream)) {
      leaked = leaked || std::strcmp(entry->d_name, "victim") == 0;
    }
    ::closedir(stream);
    return leaked ? 0 : -1;
  });
}

// Items are made with the mode the caller asked for, less the caller's umask
// (as on tmpfs), whatever the umask of the filesystem's process.
class CreationModeTest : public PassThroughTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, because a process inherits its umask from the one that starts it.
    previousMask_ = ::umask(022);  // the filesystem starts with a common umask
    PassThroughTest::SetUp();
  }
  // The umask belongs to the whole process, so it is put back for the tests that run after this
  // one.
  void TearDown() override {
    PassThroughTest::TearDown();
    ::umask(previousMask_);
  }

  mode_t previousMask_ = 0;
};

TEST_F(CreationModeTest, TheCallersUmaskAloneMasksTheMode) {
  struct Case {
    mode_t umask;
    mode_t file;
    mode_t directory;
  };
  // The masks clear bits: 0666 without 027 is 0640, and 0777 without 027 is 0750. The case with
  // mask 0 is the telling one: if the filesystem's own 022 were applied too, the file would come
  // out as 0644.
  for (const Case& c : {Case{0, 0666, 0777}, Case{022, 0644, 0755}, Case{027, 0640, 0750}}) {
    // The mask is printed in decimal, so 022 gives "file18" and 027 gives "file23"; it only has to
    // differ from case to case.
    const std::string suffix = std::to_string(c.umask);
    // The outer mask is put back before the first assertion, so a failing case cannot leave its
    // mask behind.
    const mode_t outer = ::umask(c.umask);
    const int fd = ::open(vault().path("file" + suffix).c_str(), O_CREAT | O_WRONLY, 0666);
    const int made = ::mkdir(vault().path("dir" + suffix).c_str(), 0777);
    const int fifo = ::mkfifo(vault().path("fifo" + suffix).c_str(), 0666);
    ::umask(outer);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(made, 0);
    ASSERT_EQ(fifo, 0);

    for (const auto& [name, mode] :
         {std::pair{"file" + suffix, c.file}, std::pair{"dir" + suffix, c.directory},
          std::pair{"fifo" + suffix, c.file}}) {
      struct stat through {};
      struct stat behind {};
      ASSERT_EQ(::stat(vault().path(name).c_str(), &through), 0);
      ASSERT_EQ(::stat(vault().backingPath(name).c_str(), &behind), 0);
      EXPECT_EQ(through.st_mode & 07777, mode) << name;
      EXPECT_EQ(behind.st_mode & 07777, mode) << name;
    }
  }
}

// With allow_other, others come in; the filesystem (root here) gives what it
// makes to whoever asked for it.
class OtherUsersTest : public PassThroughTest {
 protected:
  VaultMountOptions options() override {
    VaultMountOptions o;
    // By default FUSE lets only the user who mounted in, and the child below would be refused
    // before it could make anything.
    o.extraArguments = {"-o", "allow_other"};
    return o;
  }
};

TEST_F(OtherUsersTest, ItemsMadeThroughTheMountBelongToTheCaller) {
  constexpr uid_t kNobody = 65534;
  // The other user needs search permission on the directory above the mount point to reach it;
  // `add` keeps the permissions already there.
  fs::permissions(vault().root().parent_path(), fs::perms::others_exec, fs::perm_options::add);
  fs::create_directory(vault().path("shared"));
  fs::permissions(vault().path("shared"), fs::perms::all);
  // The path strings are built before the fork because building them allocates memory, which is
  // not async-signal-safe in the child.
  const std::string file = vault().path("shared/file").string();
  const std::string directory = vault().path("shared/dir").string();
  const std::string link = vault().path("shared/link").string();
  const std::string fifo = vault().path("shared/fifo").string();

  // A child does the work because dropping root cannot be undone in the test process. It gives up
  // groups, then group, then user: once the user id is changed, it may no longer change the
  // others.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls after fork.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(10);
    }
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) {
      ::_exit(11);
    }
    ::close(fd);
    ::_exit(::mkdir(directory.c_str(), 0755) != 0           ? 12
            : ::symlink("file", link.c_str()) != 0          ? 13
            : ::mknod(fifo.c_str(), S_IFIFO | 0644, 0) != 0 ? 14
                                                            : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The exit code names the step that failed: 10 for changing user, 11 for the file, 12 for the
  // directory, 13 for the symlink, 14 for the fifo.
  ASSERT_EQ(WEXITSTATUS(status), 0);

  for (const char* name : {"file", "dir", "link", "fifo"}) {
    struct stat st {};
    // lstat looks at the symlink itself; stat would report the owner of the file it points to.
    ASSERT_EQ(::lstat(vault().backingPath(std::string("shared/") + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody) << name;
    EXPECT_EQ(st.st_gid, kNobody) << name;
  }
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
    // The list holds names one after another, each ended by a zero byte: "user.color" takes 11
    // bytes, so the next name starts at 11. If listxattr fails, size is -1 and the set stays
    // empty.
    for (ssize_t pos = 0; pos < size; pos += static_cast<ssize_t>(std::strlen(list + pos)) + 1) {
      out.insert(list + pos);
    }
    return out;
  };
  ASSERT_EQ(requestStatus(file, "pinned"), 0);  // stores the private attribute
  // The stored own pinning does not show up in the list, while the status does although nobody set
  // it as an ordinary attribute.
  EXPECT_EQ(names(file), (std::set<std::string>{"user.color", "user.bv.isPinned"}));
  EXPECT_EQ(names(vault().root()),
            (std::set<std::string>{"user.bv.isPinned", "user.bv.fuseReady"}));

  // The private namespace can be neither read nor written through the mount.
  EXPECT_EQ(::setxattr(file.c_str(), "user.bvvaultfs.own", "pinned", 6, 0), -1);
  EXPECT_EQ(errno, EPERM);
  // The ready attribute belongs to the root alone, as the list above shows; on a file it reads as
  // absent.
  EXPECT_EQ(::getxattr(file.c_str(), "user.bv.fuseReady", value, sizeof(value)), -1);
  EXPECT_EQ(errno, ENODATA);

  ASSERT_EQ(::removexattr(file.c_str(), "user.color"), 0);
  EXPECT_EQ(::getxattr(file.c_str(), "user.color", value, sizeof(value)), -1);
  EXPECT_EQ(errno, ENODATA);
  // Two bytes are too few for any status text, so the call must fail with ERANGE and not return a
  // cut value.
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

// SIGKILL leaves a dead mount behind; the next helper clears it away, unless
// the process whose helper made it still runs (it may be looking at it).
TEST(VaultSweepTest, DeadMountsOfKilledFilesystemsAreSwept) {
  BV_REQUIRE_VAULTFS();
  VaultMount vault;
  ASSERT_EQ(vault.mount(), "");
  ASSERT_EQ(::kill(vault.pid(), SIGKILL), 0);
  // Death by a signal is reported the way a shell does it, as 128 plus the signal number: 137 for
  // SIGKILL.
  EXPECT_EQ(vault.waitForExit(), 128 + SIGKILL);
  const fs::path owner = vault.root().parent_path() / "owner";
  ASSERT_TRUE(fs::exists(owner));
  // Process 1 runs as long as the system does, so the mount now seems to belong to someone else
  // who is alive. The temporary stream is closed at the end of the statement, so the text is in
  // the file before the sweep reads it.
  std::ofstream(owner) << "1\n";  // another process, which runs
  VaultMount::sweepDeadMounts();
  EXPECT_TRUE(vault.isMounted()) << "a running process's dead mount was swept";
  // With this process named as the owner, the sweep may clear the mount, even though this process
  // is running.
  std::ofstream(owner) << ::getpid() << "\n";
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
  // fgets returns at most 255 characters at a time; the pieces are joined before the search, so a
  // word split between two reads is still found.
  while (::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    help += buffer;
  }
  // pclose returns the wait status, which is 0 only for a normal exit with code 0.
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
