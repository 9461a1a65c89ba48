/*
 * Handles the text of a control protocol with one command line and one reply line over a Unix
 * socket. The parser turns a line into a kind and a number, or into a message saying what is wrong
 * with it, and carries nothing out. The sender does not run the parser on its line; it passes the
 * line on and returns the peer's reply, or its own failure as a string that starts with "error: ".
 */
#include "vaultfs/control_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/unique_fd.h"
#include "vaultfs/errno_names.h"

namespace bv::vaultfs {
namespace {

// The result is a view into `text`. For " a b\n", first is 1 and the last non-blank is 3, so 3
// characters are kept: "a b".
std::string_view trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Runs of blanks count as one separator, so no word is empty. The words are views that stay valid
// only as long as `text` does.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = text.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) {
      break;
    }
    size_t end = text.find_first_of(" \t", start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    out.push_back(text.substr(start, end - start));
    pos = end;
  }
  return out;
}

std::optional<long> parseCount(std::string_view text, long max) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars() stops at the first character it cannot use, so "10ms" is caught by the end check.
  // It reports empty or overflowing text through ec, and accepts a minus sign, hence the test for
  // negative values.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
    return std::nullopt;
  }
  return value;
}

using Fd = UniqueFd;

std::string failure(std::string_view what, int error) {
  return "error: " + std::string(what) + ": " + std::strerror(error);
}

}  // namespace

std::variant<ControlCommand, std::string> parseControlCommand(std::string_view line) {
  const std::vector<std::string_view> parts = words(trim(line));
  if (parts.empty()) {
    return std::string("empty command");
  }
  const std::string_view name = parts[0];
  const size_t arguments = parts.size() - 1;
  using Kind = ControlCommand::Kind;

  auto noArguments = [&](Kind kind) -> std::variant<ControlCommand, std::string> {
    if (arguments != 0) {
      return std::string(name) + " takes no argument";
    }
    return ControlCommand{kind, 0};
  };

  if (name == "refuse-writes" || name == "fail-reads") {
    const Kind kind = name == "refuse-writes" ? Kind::kRefuseWrites : Kind::kFailReads;
    if (arguments != 1) {
      return std::string(name) + " takes one argument: an error name or number, or off";
    }
    // Off is stored as 0, which is not the number of any error.
    if (parts[1] == "off") {
      return ControlCommand{kind, 0};
    }
    const std::optional<int> error = parseErrno(parts[1]);
    if (!error) {
      return "unknown error number: " + std::string(parts[1]);
    }
    return ControlCommand{kind, *error};
  }
  if (name == "split-reads") {
    if (arguments != 1) {
      return std::string("split-reads takes one argument: a byte count or off");
    }
    if (parts[1] == "off") {
      return ControlCommand{Kind::kSplitReads, 0};
    }
    const std::optional<long> count = parseCount(parts[1], 1 << 20);
    // Accepts 1 to 1048576. A count of 0 is refused because 0 already stands for off.
    if (!count || *count == 0) {
      return "bad byte count: " + std::string(parts[1]);
    }
    return ControlCommand{Kind::kSplitReads, *count};
  }
  if (name == "delay-ms") {
    // Accepts 0 to 86400000, which is 24 hours. A missing argument, an extra one and a bad number
    // all end in the same message.
    const std::optional<long> ms =
        arguments == 1 ? parseCount(parts[1], 24L * 3600 * 1000) : std::nullopt;
    if (!ms) {
      return std::string("delay-ms takes one argument: milliseconds");
    }
    return ControlCommand{Kind::kDelay, *ms};
  }
  if (name == "end-feeds") {
    return noArguments(Kind::kEndFeeds);
  }
  if (name == "overflow") {
    return noArguments(Kind::kOverflow);
  }
  if (name == "grow-reads") {
    // Unlike split-reads, 0 is a valid count here and there is no "off".
    const std::optional<long> count = arguments == 1 ? parseCount(parts[1], 1 << 20) : std::nullopt;
    if (!count) {
      return std::string("grow-reads takes one argument: a count");
    }
    return ControlCommand{Kind::kGrowReads, *count};
  }
  if (name == "settle") {
    return noArguments(Kind::kSettle);
  }
  if (name == "status") {
    return noArguments(Kind::kStatus);
  }
  return "unknown command: " + std::string(name);
}

std::string sendControlCommand(const std::string& socketPath,
                               std::string_view line,
                               std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= leaves room for the terminating NUL that the copy below includes: with the 108 bytes of
  // sun_path on Linux, the longest path accepted has 107.
  if (socketPath.size() >= sizeof(address.sun_path)) {
    return "error: socket path too long: " + socketPath;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) {
    return failure("socket", errno);
  }
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return failure("connect " + socketPath, errno);
  }
  // Trimming first means "status" and "status\n" both go out as "status\n", with one newline to
  // end the command.
  std::string request(trim(line));
  request.push_back('\n');
  size_t sent = 0;
  while (sent < request.size()) {
    // send() may take only part of the request, so the loop goes on from `sent`. MSG_NOSIGNAL
    // makes a closed peer an EPIPE error here instead of a SIGPIPE that could end the process.
    const ssize_t n =
        ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failure("send", errno);
    }
    sent += static_cast<size_t>(n);
  }

  // The timeout counts from here and covers the wait for the reply. The deadline is fixed once, so
  // interrupted or partial reads do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string reply;
  for (;;) {
    const size_t newline = reply.find('\n');
    if (newline != std::string::npos) {
      return reply.substr(0, newline);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left counts as expired. poll()
    // therefore gets at least 1; a negative value would make it wait without limit.
    if (left.count() <= 0) {
      return "error: no reply within " + std::to_string(timeout.count()) + " ms";
    }
    pollfd waiting{socket.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      return failure("poll", errno);
    }
    // Nothing to read, or interrupted by a signal: the top of the loop works out the time left and
    // decides whether to stop.
    if (ready <= 0) {
      continue;
    }
    char buffer[512];
    const ssize_t n = ::recv(socket.get(), buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failure("recv", errno);
    }
    if (n == 0) {
      // The peer closed before sending a newline. What has arrived is returned as the reply, and
      // only an empty one is an error.
      return reply.empty() ? std::string("error: connection closed without reply") : reply;
    }
    reply.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace bv::vaultfs
