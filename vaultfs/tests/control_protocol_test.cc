/*
 * Checks the text form of control commands without a mount. A parsed line gives either a command
 * or an error text, and the tests tell the outcome by which of the two is held. The number in a
 * command is an error number, a count or a delay, depending on its kind, and stays 0 where there
 * is none.
 */
#include "vaultfs/control_protocol.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "vaultfs/errno_names.h"

namespace bv::vaultfs {
namespace {

using Kind = ControlCommand::Kind;

TEST(ControlProtocolTest, ParsesEveryCommand) {
  // Error names are taken in either case and blanks around words are ignored, but "off" is stored
  // as 0.
  const std::pair<const char*, ControlCommand> cases[] = {
      {"refuse-writes EIO", {Kind::kRefuseWrites, EIO}},
      {"  refuse-writes   eacces \r\n", {Kind::kRefuseWrites, EACCES}},
      {"refuse-writes 28", {Kind::kRefuseWrites, 28}},
      {"refuse-writes off", {Kind::kRefuseWrites, 0}},
      {"fail-reads ENODATA", {Kind::kFailReads, ENODATA}},
      {"fail-reads off", {Kind::kFailReads, 0}},
      {"split-reads 1", {Kind::kSplitReads, 1}},
      {"split-reads off", {Kind::kSplitReads, 0}},
      {"end-feeds", {Kind::kEndFeeds, 0}},
      {"overflow", {Kind::kOverflow, 0}},
      {"delay-ms 0", {Kind::kDelay, 0}},
      {"settle", {Kind::kSettle, 0}},
      {"grow-reads 3", {Kind::kGrowReads, 3}},
      {"status", {Kind::kStatus, 0}},
  };
  for (const auto& [line, expected] : cases) {
    const auto parsed = parseControlCommand(line);
    ASSERT_TRUE(std::holds_alternative<ControlCommand>(parsed)) << line;
    EXPECT_EQ(std::get<ControlCommand>(parsed), expected) << line;
  }
}

TEST(ControlProtocolTest, RejectsMalformedCommands) {
  // As 0 means "off" for these faults, writing it as a number is refused, while "delay-ms 0" above
  // is a real value.
  for (const char* line :
       {"", "   ", "Status", "refuse-writes", "refuse-writes EIO EIO", "refuse-writes 0",
        "refuse-writes 4096", "fail-reads EBOGUS", "split-reads 0", "split-reads -1",
        "split-reads 3x", "delay-ms", "end-feeds now"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parseControlCommand(line))) << line;
  }
}

TEST(ControlProtocolTest, ErrnoNamesRoundTrip) {
  EXPECT_EQ(parseErrno("ENOTSUP"), ENOTSUP);
  EXPECT_EQ(errnoName(EIO), "EIO");
  EXPECT_EQ(errnoName(4000), "4000");
}

TEST(ControlProtocolTest, UnreachableSocketIsReportedAsAnError) {
  // rfind() with position 0 tests only the start of the reply, so the system's reason after it may
  // vary.
  EXPECT_EQ(sendControlCommand("/nonexistent/control.sock", "status").rfind("error: connect", 0),
            0u);
}

}  // namespace
}  // namespace bv::vaultfs
