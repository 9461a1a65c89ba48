/*
 * Checks how a pinning status is read from and written to an item's extended attribute, and which
 * status or error comes back when that fails. Reading yields a text in each case tested, with
 * fallbacks for missing items, bad encoding and unsupported files. Writing returns nothing on
 * success or an error with a POSIX code and a description. Some tests need real mounts, root
 * rights or a killed filesystem process to bring about the failure, and confirm that state first
 * where it could be mistaken for another.
 */
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "tests/support/extension_fixture.h"
#include "tests/support/temp_dir.h"
#include "vaultfs/testing/vault_mount_gtest.h"

namespace bv {
namespace {

using testing::ExtensionEnvironment;
using testing::TempDir;

constexpr char kAttr[] = "user.bv.isPinned";

class PinningStatusAttribute : public ::testing::Test {
 protected:
  void SetUp() override {
    extension_ = env_.create();
    ASSERT_NE(extension_, nullptr);
  }
  std::string read(const std::string& path) {
    return extension_->getPinningStatusForURL(FileURL::fileURLWithPath(path));
  }

  ExtensionEnvironment env_;
  std::shared_ptr<BrindleVaultFinderSync> extension_;
  TempDir tmp_;
};

TEST_F(PinningStatusAttribute, ReadsTheValueAsTextWithoutInterpretingIt) {
  struct Case {
    const char* name;
    std::string value;
    std::string expected;
  };
  // The value with a NUL passes its length of 7 explicitly, because a string built from the bare
  // literal would stop at "pin" and never put the NUL into the attribute.
  const Case cases[] = {
      {"a status", "pinned", "pinned"},
      {"parent pinned with its space", "parent pinned", "parent pinned"},
      {"trailing line feed is kept", "pinned\n", "pinned\n"},
      {"empty value is the empty text", "", ""},
      {"foreign text passes", "Pinned", "Pinned"},
      {"NUL inside ends the text", std::string("pin\0ned", 7), "pin"},
      {"not UTF-8", "\xff\xfe", "invalid"},
      {"overlong UTF-8", "\xc0\xaf", "invalid"},
  };
  for (const Case& c : cases) {
    const std::string file = tmp_.file(c.name);
    ASSERT_TRUE(testing::setAttr(file, kAttr, c.value));
    EXPECT_EQ(read(file), c.expected) << c.name;
  }
}

TEST_F(PinningStatusAttribute, ReadFallbacks) {
  // Nothing there, also behind a dangling link.
  EXPECT_EQ(read(tmp_ / "missing"), "invalid");
  ASSERT_EQ(symlink((tmp_ / "missing").c_str(), (tmp_ / "dangling").c_str()), 0);
  EXPECT_EQ(read(tmp_ / "dangling"), "invalid");
  // A link to a file reads the file's attribute.
  const std::string target = tmp_.file("target");
  ASSERT_TRUE(testing::setAttr(target, kAttr, "pinned"));
  ASSERT_EQ(symlink(target.c_str(), (tmp_ / "link").c_str()), 0);
  EXPECT_EQ(read(tmp_ / "link"), "pinned");
  // No attribute on a filesystem that keeps them: the probe reads back its
  // own placeholder and leaves nothing behind.
  const std::string plain = tmp_.file("plain");
  // This placeholder differs from the "invalid" of a missing item, so a caller can tell an item
  // without a status from one that is not there.
  EXPECT_EQ(read(plain), "bv:INVALID");
  EXPECT_FALSE(testing::getAttr(plain, kAttr));
  // Where not even the placeholder can be written.
  const std::string fifo = tmp_ / "fifo";
  // Linux allows user attributes only on regular files and directories, so a FIFO refuses the
  // placeholder too and the reading falls back to "unpinned".
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read(fifo), "unpinned");
}

TEST_F(PinningStatusAttribute, AStatusThatCannotBeReadIsLeftAsItIs) {
  BV_REQUIRE_ROOT();
  // An item its owner may write but not read: the size query fails with
  // EACCES, not for want of the attribute.
  constexpr uid_t kNobody = 65534;
  // Search permission for others lets the unprivileged identity reach the file by its path.
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0711), 0);
  const std::string file = tmp_.file("write-only");
  ASSERT_TRUE(testing::setAttr(file, kAttr, "pinned"));
  ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(file.c_str(), 0200), 0);
  std::string status;
  // Kept outside the thread because errno belongs to the thread that made the call, and because a
  // failed ASSERT inside the lambda would leave only the lambda.
  int sizeQueryError = 0;
  // The filesystem identity is per thread: only this one reads as the owner.
  std::thread([&] {
    setfsgid(kNobody);
    // Moving the filesystem user from root to another id also drops the capabilities that override
    // file permissions, so the mode 0200 really applies.
    setfsuid(kNobody);
    if (getxattr(file.c_str(), kAttr, nullptr, 0) < 0) {
      sizeQueryError = errno;
    }
    status = read(file);
  }).join();
  ASSERT_EQ(sizeQueryError, EACCES);
  EXPECT_EQ(status, "unpinned");
  // The owner may write, so a placeholder would have replaced the status; the old value shows that
  // none was written.
  EXPECT_EQ(testing::getAttr(file, kAttr), "pinned");
}

TEST_F(PinningStatusAttribute, WritesRequestsAndReportsFailures) {
  struct Case {
    std::string status;
    std::string written;
  };
  // A status is written as it is, except "parent pinned", which is stored as "reset".
  for (const Case& c : {Case{"pinned", "pinned"}, Case{"unpinned", "unpinned"},
                        Case{"parent pinned", "reset"}, Case{"in progress", "in progress"}}) {
    const std::string file = tmp_.file("w-" + c.status);
    EXPECT_FALSE(extension_->setPinningStatusForURL(FileURL::fileURLWithPath(file), c.status));
    EXPECT_EQ(testing::getAttr(file, kAttr), c.written) << c.status;
  }
  const std::string dir = tmp_.dir("a-directory");
  EXPECT_FALSE(extension_->setPinningStatusForURL(FileURL::fileURLWithPath(dir, true), "pinned"));
  EXPECT_EQ(testing::getAttr(dir, kAttr), "pinned");

  auto missing =
      extension_->setPinningStatusForURL(FileURL::fileURLWithPath(tmp_ / "gone"), "pinned");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->domain, kPOSIXErrorDomain);
  // The missing item has a description of its own; the failures further down share a general one
  // and differ by code.
  EXPECT_EQ(missing->code, ENOENT);
  EXPECT_EQ(missing->description, "File does not exist");

  const std::string fifo = tmp_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto refused = extension_->setPinningStatusForURL(FileURL::fileURLWithPath(fifo), "pinned");
  ASSERT_TRUE(refused);
  // The FIFO exists but cannot carry user attributes, which the system reports as EPERM.
  EXPECT_EQ(refused->code, EPERM);
  EXPECT_EQ(refused->description, "Failed to set extended attribute");
}

TEST_F(PinningStatusAttribute, WriteOnAReadOnlyVolumeReportsErofs) {
  BV_REQUIRE_ROOT();
  testing::TmpfsMount volume("brindleVault", "size=1m");
  ASSERT_TRUE(volume.ok());
  const std::string file = volume.path() + "/f";
  { std::ofstream(file) << "x"; }
  // The file has to be created and closed before this, since neither is possible for a new file on
  // a read-only mount.
  volume.remountReadOnly();
  auto error = extension_->setPinningStatusForURL(FileURL::fileURLWithPath(file), "pinned");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, EROFS);
  EXPECT_EQ(error->description, "Failed to set extended attribute");
}

TEST_F(PinningStatusAttribute, OnlyAMissingItemIsReportedAsMissing) {
  struct Case {
    const char* name;
    std::string path;
    int code;
    std::string description;
  };
  const std::string file = tmp_.file("file");
  const std::string loop = tmp_ / "loop";
  // A link that points to itself cannot be resolved, so the system gives up with ELOOP.
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  // The first path uses a regular file as a directory. The system's own code for that is ENOTDIR,
  // but the extension is expected to report it as a missing item with ENOENT.
  const Case cases[] = {
      {"through a file", file + "/child", ENOENT, "File does not exist"},
      {"link loop", loop, ELOOP, "Failed to set extended attribute"},
  };
  for (const Case& c : cases) {
    auto error = extension_->setPinningStatusForURL(FileURL::fileURLWithPath(c.path), "pinned");
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->domain, kPOSIXErrorDomain) << c.name;
    EXPECT_EQ(error->code, c.code) << c.name;
    EXPECT_EQ(error->description, c.description) << c.name;
  }
}

TEST_F(PinningStatusAttribute, WriteOnAVolumeWhoseFilesystemDiedIsNotCalledMissing) {
  BV_REQUIRE_VAULTFS();
  vaultfs::VaultMount vault;
  ASSERT_EQ(vault.mount(), "");
  const std::string file = vault.path("f").string();
  { std::ofstream(file) << "x"; }
  ASSERT_EQ(kill(vault.pid(), SIGKILL), 0);
  // The helper reports death by a signal as 128 plus its number, so 137 for SIGKILL. Waiting here
  // makes sure the process is gone before the mount is used.
  ASSERT_EQ(vault.waitForExit(), 128 + SIGKILL);
  struct stat st {};
  // Confirms that the dead mount answers with ENOTCONN, so that the error below is known to come
  // from it and not from an absent file.
  ASSERT_EQ(stat(file.c_str(), &st), -1);
  ASSERT_EQ(errno, ENOTCONN);

  auto error = extension_->setPinningStatusForURL(FileURL::fileURLWithPath(file), "pinned");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kPOSIXErrorDomain);
  EXPECT_EQ(error->code, ENOTCONN);
  EXPECT_EQ(error->description, "Failed to set extended attribute");
  // The helper's destructor unmounts the dead mount.
}

}  // namespace
}  // namespace bv
