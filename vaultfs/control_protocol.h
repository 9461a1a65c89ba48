// The control socket's protocol: one command per line, one reply line each.
//
//   refuse-writes ERRNO|off   status writes (setxattr of user.bv.isPinned) fail
//   fail-reads ERRNO|off      status reads (getxattr of user.bv.isPinned) fail
//   split-reads N|off         feed reads return at most N bytes, cutting records
//   end-feeds                 every open feed reads end of file from now on
//   overflow                  queue the overflow marker on every open feed
//   delay-ms N                changes started from now on take N ms
//   settle                    every change under way ends now
//   grow-reads N              the next N status reads with a buffer fail with
//                             ERANGE, as if the value grew since its size query
//   status                    one line with the switches and counters
//
// ERRNO is a name (EIO, eacces) or a number. Replies are "ok", "ok KEY=VALUE
// ..." for status, or "error: MESSAGE".
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

namespace bv::vaultfs {

struct ControlCommand {
  enum class Kind {
    kRefuseWrites,
    kFailReads,
    kSplitReads,
    kEndFeeds,
    kOverflow,
    kDelay,
    kSettle,
    kGrowReads,
    kStatus,
  };
  Kind kind = Kind::kStatus;
  // kRefuseWrites, kFailReads: the error number, 0 for off. kSplitReads: the
  // byte limit, 0 for off. kDelay: milliseconds. kGrowReads: the count.
  long value = 0;

  bool operator==(const ControlCommand&) const = default;
};

// The command of one line (surrounding blanks ignored), or the message of the
// error reply.
std::variant<ControlCommand, std::string> parseControlCommand(std::string_view line);

// Connects to the control socket at `socketPath`, sends `line` and a line
// feed, and waits up to `timeout` for the reply line. Returns the reply
// without its line feed; on a transport failure, "error: " and the reason.
std::string sendControlCommand(const std::string& socketPath,
                               std::string_view line,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace bv::vaultfs
