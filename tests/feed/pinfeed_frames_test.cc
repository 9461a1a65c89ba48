/*
 * Passes hand-built frames straight to processPinfeedFrame, without a feed file or reader thread,
 * and checks its return value, the log and the badges the host gets. The return value says whether
 * the feed may go on: malformed frames give false, while a well-formed frame with an unusable name
 * gives true and is skipped. Badge changes wait on the main queue, so settle() has to run before
 * they show, and each test first clears the records of start-up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feed/pinfeed_format.h"
#include "tests/support/extension_fixture.h"

namespace bv {
namespace {

using testing::ExtensionEnvironment;
using testing::HostCall;

// Makes one raw length field, 5 becoming the bytes 00 05, so that a case can state a length its
// bytes do not match.
std::string be16(uint16_t v) {
  std::string out;
  pinfeed::appendBigEndian16(out, v);
  return out;
}

TEST(PinfeedFrames, DecodesValidFramesAndRejectsMalformedOnes) {
  struct Case {
    const char* name;
    std::string frame;
    bool accepted;
    std::string badgePath;   // relative to the volume, when accepted
    std::string identifier;  // the badge set, when accepted
    std::string message;     // the log line expected
  };
  // A frame is a two-byte length L, a two-byte name length, the name and then the state, with L
  // counting everything after itself. For "abc" with no state L is 2 + 3 = 5 and the frame has 7
  // bytes. Claiming a name of 4 would need 4 + 4 = 8 bytes, so that frame is refused.
  const Case cases[] = {
      {"two bytes", be16(0), false, "", "", "received invalid frame on pinfeed (length 2)"},
      {"three bytes", be16(1) + "x", false, "", "", "received invalid frame on pinfeed (length 3)"},
      {"name one longer than the frame allows", be16(5) + be16(4) + "abc", false, "", "",
       "received invalid frame on pinfeed (filename length 4 + 4 > frame length 7)"},
      {"empty state reads unpinned", be16(5) + be16(3) + "abc", true, "abc", "unpinned",
       "[EVENT] abc -> (cleared)"},
      {"in progress", *pinfeed::encodeFrame("dir/file", "in progress"), true, "dir/file",
       "in progress", "[EVENT] dir/file -> in progress"},
      {"invalid", *pinfeed::encodeFrame("x", "invalid"), true, "x", "invalid",
       "[EVENT] x -> invalid"},
      {"foreign state passes", *pinfeed::encodeFrame("é", "Pinned "), true, "é", "Pinned ",
       "[EVENT] é -> Pinned "},
      {"name not UTF-8 is a name all the same", be16(6) + be16(2) + "\xff\xfe" + "ok", true,
       "\xff\xfe", "ok", "[EVENT] \xff\xfe -> ok"},
      {"state not UTF-8", be16(5) + be16(1) + "a" + "\xc3\x28", false, "", "",
       "could not decode state as utf8: <c328>. Dropping pinfeed"},
  };
  for (const Case& c : cases) {
    ExtensionEnvironment env;
    auto extension = env.create();
    env.settle();
    env.host->clear();
    env.sink->clear();
    const FileURL volume = FileURL::fileURLWithPath("/mnt/Vault", true);
    EXPECT_EQ(extension->processPinfeedFrame(c.frame, volume), c.accepted) << c.name;
    EXPECT_TRUE(env.host->calls().empty()) << "badges change on the main queue only: " << c.name;
    env.settle();
    const auto badges = env.host->calls(HostCall::Kind::kSetBadgeIdentifier);
    if (c.accepted) {
      ASSERT_EQ(badges.size(), 1u) << c.name;
      EXPECT_EQ(badges[0].url.path(), "/mnt/Vault/" + c.badgePath) << c.name;
      EXPECT_EQ(badges[0].identifier, c.identifier) << c.name;
      EXPECT_EQ(badges[0].threadName, "main") << c.name;
    } else {
      EXPECT_TRUE(badges.empty()) << c.name;
      ASSERT_FALSE(env.sink->lines().empty()) << c.name;
      EXPECT_EQ(env.sink->lines().back().level, LogLevel::kError) << c.name;
    }
    EXPECT_TRUE(env.sink->contains(c.message))
        << c.name << ": " << ::testing::PrintToString(env.sink->messages());
  }
}

TEST(PinfeedFrames, NamesThatLeaveTheVolumeAreSkippedAndTheFeedGoesOn) {
  struct Case {
    std::string name;
    bool onVolume;
  };
  // A ".." component is refused wherever it leads: "a/.." comes back to the root and still fails,
  // while the empty name, also the root, passes. Dots inside a longer component are plain
  // characters. The explicit length 3 keeps the NUL byte in the string.
  const Case cases[] = {
      {"../plain/target", false},
      {"..", false},
      {"a/../../plain/target", false},
      {"a/..", false},
      {"/etc/passwd", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"..hidden", true},
      {"dir/b..", true},
      {"", true},  // the volume root itself
  };
  const FileURL volume = FileURL::fileURLWithPath("/mnt/Vault", true);
  for (const Case& c : cases) {
    ExtensionEnvironment env;
    auto extension = env.create();
    env.settle();
    env.host->clear();
    env.sink->clear();
    EXPECT_TRUE(extension->processPinfeedFrame(*pinfeed::encodeFrame(c.name, "pinned"), volume))
        << c.name;
    env.settle();
    const auto badges = env.host->calls(HostCall::Kind::kSetBadgeIdentifier);
    if (c.onVolume) {
      ASSERT_EQ(badges.size(), 1u) << c.name;
      EXPECT_EQ(badges[0].url, volume.appendingPathComponent(c.name)) << c.name;
    } else {
      // The streamed text is evaluated only on failure, when badges has a first element to read.
      EXPECT_TRUE(badges.empty()) << c.name << " badged " << badges[0].url.path();
      // Two separate checks leave out how the refused name itself is printed between them.
      EXPECT_TRUE(env.sink->contains("received invalid name on pinfeed: <"))
          << c.name << ": " << ::testing::PrintToString(env.sink->messages());
      EXPECT_TRUE(env.sink->contains("is not a path inside /mnt/Vault. Skipping the frame"))
          << c.name;
    }
  }
}

TEST(PinfeedFrames, TwoFramesForOneItemApplyInOrder) {
  ExtensionEnvironment env;
  auto extension = env.create();
  env.settle();
  env.host->clear();
  const FileURL volume = FileURL::fileURLWithPath("/mnt/Vault", true);
  // Both changes are queued before settle() runs, so the test sees that neither replaces the other
  // and that the later one wins.
  EXPECT_TRUE(extension->processPinfeedFrame(*pinfeed::encodeFrame("f", "in progress"), volume));
  EXPECT_TRUE(extension->processPinfeedFrame(*pinfeed::encodeFrame("f", "pinned"), volume));
  env.settle();
  const auto badges = env.host->calls(HostCall::Kind::kSetBadgeIdentifier);
  ASSERT_EQ(badges.size(), 2u);
  EXPECT_EQ(badges[0].identifier, "in progress");
  EXPECT_EQ(badges[1].identifier, "pinned");
  EXPECT_EQ(env.host->badgeFor(FileURL::fileURLWithPath("/mnt/Vault/f")), "pinned");
}

TEST(PinfeedFrames, QueuedChangesDoNothingOnceTheObjectIsGone) {
  ExtensionEnvironment env;
  auto extension = env.create();
  env.settle();
  env.host->clear();
  extension->applyPinningStatusFromPinfeed("f", std::nullopt, FileURL::fileURLWithPath("/v", true));
  // The object goes after the change is queued and before settle() runs the queue, so the queued
  // work has to cope with its absence.
  extension.reset();
  env.settle();
  EXPECT_TRUE(env.host->calls().empty());
}

}  // namespace
}  // namespace bv
