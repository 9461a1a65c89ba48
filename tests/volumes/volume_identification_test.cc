/*
 * Checks how a path or a mount table row is judged to lie on a vault volume, and the attribute
 * probe which that judgement uses for local SMB shares. The probe runs on real files in a
 * temporary directory, with a hook that changes the attribute between its steps. Mounts come from
 * a fixture table, from hand-written rows or from real tmpfs mounts. The later tests reach the
 * probe indirectly: a share that accepts the placeholder counts as a vault, while a FIFO that
 * refuses it does not.
 */
#include "volumes/volume_identification.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/testing/fixture_mount_table.h"
#include "tests/support/temp_dir.h"

namespace bv {
namespace {

using testing::FixtureMountTable;
using testing::TempDir;

// A probe hook that runs `change` before the first attribute call at `step`.
std::function<void(ProbeStep)> onFirst(ProbeStep step, std::function<void()> change) {
  // `done` lives in the closure, so the lambda has to be mutable, and the change runs once even if
  // the probe reaches the same step again on a retry. A copy of the returned function carries its
  // own `done`.
  return [step, change = std::move(change), done = false](ProbeStep at) mutable {
    if (at == step && !done) {
      done = true;
      change();
    }
  };
}

TEST(GetXAttr, ReadsPresentValuesAndProbesAbsentOnesWithThePlaceholder) {
  TempDir tmp;
  const std::string file = tmp.file("f");
  std::unique_ptr<char[]> out;

  EXPECT_EQ(getXAttr(file.c_str(), "user.bv.x", nullptr), -1);
  EXPECT_FALSE(testing::getAttr(file, "user.bv.x"));  // no attribute call was made

  // The explicit length of 3 keeps the embedded NUL; a string built from the bare literal would
  // stop after "a".
  ASSERT_TRUE(testing::setAttr(file, "user.bv.x", std::string("a\0b", 3)));
  ASSERT_EQ(getXAttr(file.c_str(), "user.bv.x", &out), 3);
  // Four bytes are compared for a returned length of 3: the buffer holds one NUL past the value,
  // so a text value can be used as a C string while the length still covers embedded NULs.
  EXPECT_EQ(std::string(out.get(), 4), std::string("a\0b\0", 4));

  ASSERT_TRUE(testing::setAttr(file, "user.bv.empty", ""));
  // An empty value counts as present: the result is 0, not the placeholder's 10, and there is
  // still a buffer to hold the terminator.
  ASSERT_EQ(getXAttr(file.c_str(), "user.bv.empty", &out), 0);
  EXPECT_EQ(out[0], '\0');

  // Absent: the placeholder is written (10 bytes, no NUL), read back, and
  // removed again.
  ASSERT_EQ(getXAttr(file.c_str(), "user.bv.absent", &out), 10);
  EXPECT_STREQ(out.get(), "bv:INVALID");
  EXPECT_FALSE(testing::getAttr(file, "user.bv.absent"));

  // A FIFO refuses user attributes, so even the placeholder cannot be written.
  const std::string fifo = tmp / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(getXAttr(fifo.c_str(), "user.bv.absent", &out), -1);
  // `out` still held the placeholder text from the earlier read, so null here shows that a failed
  // call clears the pointer instead of leaving a stale value in it.
  EXPECT_EQ(out, nullptr);
  // Missing item: nothing to write to.
  EXPECT_EQ(getXAttr((tmp / "missing").c_str(), "user.bv.absent", &out), -1);
}

TEST(GetXAttr, AStatusWrittenDuringTheProbeIsReadAndKept) {
  // Another program pins a fresh item while the probe runs, with a plain
  // write as the status writer makes it.
  TempDir tmp;
  struct Case {
    const char* name;
    ProbeStep step;
    const char* read;
  };
  // What is read depends on which side of the read the write lands. A status written ahead of it
  // is returned; one written after it comes too late, and the caller gets the placeholder. In each
  // case the status must stay on the file, so the removal step may only take away a value that is
  // still the placeholder.
  const Case cases[] = {
      {"before the placeholder write", ProbeStep::kPlaceholderWrite, "pinned"},
      {"before the read", ProbeStep::kRead, "pinned"},
      {"before the removal check", ProbeStep::kPlaceholderCheck, "bv:INVALID"},
  };
  for (const Case& c : cases) {
    // Each case needs its own file, where the attribute starts absent. A status left by the
    // previous case would be found at once and the placeholder steps would not run.
    const std::string file = tmp.file(c.name);
    std::unique_ptr<char[]> out;
    const ssize_t got =
        getXAttr(file.c_str(), "user.bv.isPinned", &out, onFirst(c.step, [&] {
                   // A failing ASSERT_TRUE leaves only this lambda, not the test, and it compiles
                   // only because the lambda returns void.
                   ASSERT_TRUE(testing::setAttr(file, "user.bv.isPinned", "pinned"));
                 }));
    ASSERT_GE(got, 0) << c.name;
    EXPECT_STREQ(out.get(), c.read) << c.name;
    EXPECT_EQ(testing::getAttr(file, "user.bv.isPinned"), "pinned") << c.name;
  }
}

TEST(GetXAttr, AnEmptyValueThatGrowsBeforeTheReadIsAskedForAgain) {
  TempDir tmp;
  const std::string file = tmp.file("f");
  ASSERT_TRUE(testing::setAttr(file, "user.bv.isPinned", ""));
  std::unique_ptr<char[]> out;
  // The size query finds 0 bytes; the read that follows finds 6.
  const ssize_t got =
      getXAttr(file.c_str(), "user.bv.isPinned", &out, onFirst(ProbeStep::kRead, [&] {
                 ASSERT_TRUE(testing::setAttr(file, "user.bv.isPinned", "pinned"));
               }));
  // Length and text are both checked, because getxattr() called with size 0 reports a length
  // without copying anything: 6 alone would not prove that the bytes arrived.
  ASSERT_EQ(got, 6);
  EXPECT_STREQ(out.get(), "pinned");
}

TEST(IsInBrindleVault, RecognisesDirectMountsAndLocalSmbShares) {
  TempDir tmp;
  const std::string direct = tmp.dir("direct");
  const std::string longer = tmp.dir("longer");
  const std::string smbReady = tmp.dir("smb-ready");
  const std::string smbProbe = tmp.dir("smb-probe");
  const std::string smbRemote = tmp.dir("smb-remote");
  const std::string nfs = tmp.dir("nfs");
  const std::string failing = tmp.dir("failing");
  // Linux takes user attributes on regular files and directories only, so a FIFO can play a share
  // that refuses the placeholder.
  const std::string refusing = tmp / "smb-refusing";
  ASSERT_EQ(mkfifo(refusing.c_str(), 0600), 0);
  ASSERT_TRUE(testing::setAttr(smbReady, "user.bv.fuseReady", ""));

  FixtureMountTable mounts;
  mounts.add(direct, "ext4", "brindleVault");
  mounts.add(longer, "fuse.bv-vaultfs", "brindleVault2");
  mounts.add(smbReady, "smbfs", "//user@localhost/vault");
  mounts.add(smbProbe, "smbfs", "//guest@10.127.0.0.1:445/vault");
  mounts.add(smbRemote, "smbfs", "//server.example/vault");
  mounts.add(nfs, "nfs", "localhost:/export");
  mounts.add(failing, "smbfs", "//localhost/x");
  mounts.add(refusing, "smbfs", "//localhost/refusing");
  // Its type and source would qualify, as they do for smbProbe, so the false expected below can
  // only come from the failing statfs.
  mounts.failStatfs(failing);

  struct Case {
    const char* name;
    std::string path;
    bool expected;
  };
  // "/a/b" is not created under `direct`, so the first case also shows that a path need not exist
  // to be placed on its volume.
  const Case cases[] = {
      {"direct mount, any type", direct + "/a/b", true},
      {"longer mounted-from name", longer, false},
      {"local share with the ready attribute (empty)", smbReady, true},
      {"127.0.0.1 inside a longer address, placeholder accepted", smbProbe, true},
      {"share from another server", smbRemote, false},
      {"another type naming localhost", nfs, false},
      {"statfs fails", failing, false},
      {"local share refusing the placeholder", refusing, false},
      {"on no volume", "/nonexistent/path", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isInBrindleVault(mounts, c.path.c_str()), c.expected) << c.name;
  }
  EXPECT_FALSE(isInBrindleVault(mounts, nullptr));
  // The probes left nothing behind.
  EXPECT_FALSE(testing::getAttr(smbProbe, "user.bv.fuseReady"));
  EXPECT_FALSE(testing::getAttr(smbRemote, "user.bv.fuseReady"));
  EXPECT_FALSE(testing::getAttr(nfs, "user.bv.fuseReady"));
}

TEST(IsInBrindleVault, RecognisesARealMountFromBrindleVault) {
  BV_REQUIRE_ROOT();
  // tmpfs accepts any source string, so a plain tmpfs can carry the vault's name. The second mount
  // differs by one trailing letter and must not match.
  testing::TmpfsMount vault("brindleVault", "size=1m");
  ASSERT_TRUE(vault.ok());
  testing::TmpfsMount other("brindleVaultX", "size=1m");
  ASSERT_TRUE(other.ok());
  ProcMountTable mounts;
  const std::string inside = vault.path() + "/dir";
  mkdir(inside.c_str(), 0700);
  EXPECT_TRUE(isInBrindleVault(mounts, vault.path().c_str()));
  EXPECT_TRUE(isInBrindleVault(mounts, inside.c_str()));
  EXPECT_FALSE(isInBrindleVault(mounts, other.path().c_str()));
  EXPECT_FALSE(isInBrindleVault(mounts, "/"));
  // The table also lists the machine's other mounts, so the row is searched for, and all three
  // fields have to match in the same entry.
  bool listed = false;
  for (const MountEntry& entry : mounts.mountedVolumes()) {
    listed |= entry.mountPoint == vault.path() && entry.source == "brindleVault" &&
              entry.typeName == "tmpfs";
  }
  EXPECT_TRUE(listed);
}

TEST(IsBrindleVaultMountPoint, AnswersFromTheTableForTheTopMountOfEachPoint) {
  TempDir tmp;
  const std::string smbReady = tmp.dir("smb-ready");
  ASSERT_TRUE(testing::setAttr(smbReady, "user.bv.fuseReady", "1"));
  const std::string refusing = tmp / "smb-refusing";
  ASSERT_EQ(mkfifo(refusing.c_str(), 0600), 0);
  // The rows keep c_str() pointers into smbReady and refusing, so both strings must outlive the
  // table and stay unchanged.
  struct Case {
    const char* mountPoint;
    const char* typeName;
    const char* source;
    bool expected;
  };
  // Mount points that do not exist: only a local share is looked at.
  const Case cases[] = {
      {"/", "ext4", "/dev/vda", false},
      {"/mnt/vault", "fuse.bv-vaultfs", "brindleVault", true},
      {"/mnt/covered", "fuse.bv-vaultfs", "brindleVault", false},
      {"/mnt/covered", "tmpfs", "tmpfs", false},
      {"/mnt/over", "tmpfs", "tmpfs", true},
      {"/mnt/over", "fuse.bv-vaultfs", "brindleVault", true},
      {"/mnt/longer", "fuse.bv-vaultfs", "brindleVault2", false},
      {smbReady.c_str(), "smbfs", "//user@localhost/vault", true},
      {refusing.c_str(), "smbfs", "//127.0.0.1/vault", false},
      {"/mnt/remote", "smbfs", "//server.example/vault", false},
  };
  std::vector<MountEntry> volumes;
  for (const Case& c : cases) {
    volumes.push_back({.mountPoint = c.mountPoint, .typeName = c.typeName, .source = c.source});
  }
  // The whole table is passed with an index because a later row on the same mount point decides
  // the answer for the earlier ones. Row 2 is a vault covered by the tmpfs of row 3, so both are
  // false; row 4 is a tmpfs covered by the vault of row 5, so both are true.
  for (size_t i = 0; i < volumes.size(); ++i) {
    EXPECT_EQ(isBrindleVaultMountPoint(volumes, i), cases[i].expected)
        << i << " " << cases[i].mountPoint << " " << cases[i].source;
  }
  EXPECT_EQ(testing::getAttr(smbReady, "user.bv.fuseReady"), "1");
}

TEST(Mountinfo, ParsesEscapesAndReportsSmbTypes) {
  // "\\040" reaches the parser as \040, the octal escape for a space. The rows carry one optional
  // field or none before the lone "-", so the type and source have to be found from that
  // separator, not by counting fields.
  const std::string text =
      "36 35 98:0 /mnt1 /mnt/a\\040b rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "37 35 0:52 / /mnt/share rw - cifs //localhost/x rw\n"
      "38 35 0:53 / /mnt/share3 rw shared:7 - smb3 //127.0.0.1/y rw\n"
      "garbage line\n"
      "39 35 0:54 / /mnt/vault rw - fuse.bv-vaultfs brindleVault rw\n";
  const std::vector<MountEntry> entries = parseMountinfo(text);
  // Five lines give four entries: the malformed one is dropped without ending the parse, and
  // entries[3] is the row that follows it.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].mountPoint, "/mnt/a b");
  EXPECT_EQ(entries[0].devMajor, 98u);
  EXPECT_EQ(entries[0].typeName, "ext3");
  EXPECT_EQ(entries[1].typeName, "smbfs");
  EXPECT_EQ(entries[1].source, "//localhost/x");
  EXPECT_EQ(entries[2].typeName, "smbfs");
  EXPECT_EQ(entries[3].source, "brindleVault");
  EXPECT_EQ(entries[3].devMinor, 54u);
}

}  // namespace
}  // namespace bv
