// Faults switched through the control socket while mounted.
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <cerrno>
#include <vector>

#include "vaultfs/tests/vault_test_support.h"

namespace bv::vaultfs::test {
namespace {

class FaultsTest : public VaultTest {};

TEST_F(FaultsTest, RefusedStatusWritesFailWithTheChosenError) {
  writeFile(vault().path("a.txt"), "x");
  // The three forms are an upper-case name, a lower-case name and a plain number; 28 is ENOSPC on
  // Linux.
  const std::pair<const char*, int> cases[] = {{"EIO", EIO}, {"eacces", EACCES}, {"28", ENOSPC}};
  for (const auto& [name, error] : cases) {
    ASSERT_EQ(vault().control(std::string("refuse-writes ") + name), "ok");
    EXPECT_EQ(requestStatus(vault().path("a.txt"), "pinned"), error) << name;
    // The refused request must leave no trace: neither "in progress" nor a new pinning, and
    // reading the status still works.
    EXPECT_EQ(statusOf(vault().path("a.txt")), "unpinned") << name;
  }
  ASSERT_EQ(vault().control("refuse-writes off"), "ok");
  EXPECT_EQ(requestStatus(vault().path("a.txt"), "pinned"), 0);
}

TEST_F(FaultsTest, FailingStatusReadsLeaveOtherAttributesAlone) {
  writeFile(vault().path("a.txt"), "x");
  ASSERT_EQ(::setxattr(vault().path("a.txt").c_str(), "user.color", "red", 3, 0), 0);
  ASSERT_EQ(vault().control("fail-reads EIO"), "ok");
  EXPECT_EQ(statusOf(vault().path("a.txt")), "errno EIO");
  EXPECT_EQ(statusOf(vault().root()), "errno EIO");
  char value[8];
  // The fault covers the status attribute alone. An ordinary attribute still returns its 3 bytes
  // and the ready attribute its 1 byte, so the mount does not look unready while status reads
  // fail.
  EXPECT_EQ(::getxattr(vault().path("a.txt").c_str(), "user.color", value, sizeof(value)), 3);
  EXPECT_EQ(::getxattr(vault().root().c_str(), "user.bv.fuseReady", value, sizeof(value)), 1);
  ASSERT_EQ(vault().control("fail-reads off"), "ok");
  EXPECT_EQ(statusOf(vault().path("a.txt")), "unpinned");
}

TEST_F(FaultsTest, EndFeedsEndsEveryOpenFeedButNotLaterOnes) {
  writeFile(vault().path("a.txt"), "x");
  FeedReader first(vault().feedPath());
  FeedReader second(vault().feedPath());
  ASSERT_EQ(vault().control("end-feeds"), "ok");
  EXPECT_TRUE(first.waitForEnd());
  EXPECT_TRUE(second.waitForEnd());

  // A feed opened after the command is not ended by it and gets the next event as usual.
  FeedReader later(vault().feedPath());
  ASSERT_EQ(requestStatus(vault().path("a.txt"), "pinned"), 0);
  EXPECT_EQ(later.next(1), std::vector{FeedRecord::frame("a.txt", "in progress")});
}

TEST_F(FaultsTest, SplitReadsCutRecordsAcrossReads) {
  writeFile(vault().path("a.txt"), "x");
  FeedReader reader(vault().feedPath());
  // The feed is already open here, so the limit must reach feeds opened before the command.
  ASSERT_EQ(vault().control("split-reads 3"), "ok");
  ASSERT_EQ(requestStatus(vault().path("a.txt"), "pinned"), 0);
  // The first record has 2 + 2 + 5 + 11 = 20 bytes, so with at most 3 bytes a read it takes at
  // least 7 reads and the reader has to join the pieces.
  EXPECT_EQ(reader.next(2), (std::vector{FeedRecord::frame("a.txt", "in progress"),
                                         FeedRecord::frame("a.txt", "pinned")}));
  ASSERT_FALSE(reader.readSizes().empty());
  for (size_t size : reader.readSizes()) {
    EXPECT_LE(size, 3u);
  }
  // Nothing left over means that the two records account for every byte that was read.
  EXPECT_EQ(reader.pendingBytes(), 0u);
}

TEST_F(FaultsTest, OverflowCommandQueuesTheMarker) {
  writeFile(vault().path("a.txt"), "x");
  FeedReader reader(vault().feedPath());
  ASSERT_EQ(vault().control("overflow"), "ok");
  ASSERT_EQ(requestStatus(vault().path("a.txt"), "pinned"), 0);
  // The marker was queued before the request was made, so it comes first.
  EXPECT_EQ(reader.next(2),
            (std::vector{FeedRecord::overflowMarker(), FeedRecord::frame("a.txt", "in progress")}));
}

TEST_F(FaultsTest, BadCommandsAreAnsweredWithAnError) {
  for (const char* command : {"bogus", "refuse-writes", "refuse-writes ENOTANERROR",
                              "split-reads 0", "delay-ms -5", "settle now"}) {
    EXPECT_EQ(vault().control(command).rfind("error: ", 0), 0u) << command;
  }
  // The rejected "refuse-writes" lines above must not have switched anything on.
  EXPECT_EQ(vault().control("status").rfind("ok refuse-writes=off fail-reads=off", 0), 0u);
}

TEST_F(FaultsTest, CtlSubcommandReportsTheReplyAndItsOutcome) {
  auto run = [&](const std::string& command) {
    // The shell joins the error stream to the output, so the text is caught whichever stream it is
    // printed on.
    const std::string line = VaultMount::binary().string() + " ctl " +
                             vault().controlSocket().string() + " " + command + " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    std::string output;
    char buffer[256];
    while (pipe != nullptr && ::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
      output += buffer;
    }
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    // A failed popen() and an end by a signal both give -1, which cannot be taken for an exit code
    // of 0 or 1.
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, output);
  };
  EXPECT_EQ(run("refuse-writes EIO"), std::make_pair(0, std::string("ok\n")));
  EXPECT_EQ(run("status").second.rfind("ok refuse-writes=EIO", 0), 0u);
  // An error reply makes the subcommand exit with 1, so scripts need not read the text.
  EXPECT_EQ(run("frobnicate").first, 1);
}

}  // namespace
}  // namespace bv::vaultfs::test
