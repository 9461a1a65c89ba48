/*
 * Serves a Unix stream socket on one background thread, handing every complete line to a handler
 * and sending back its result with a line feed. start() creates the socket and an eventfd, then
 * launches run(), which polls the stop signal, the listener and the clients together. The
 * destructor reverses this: it signals, joins, and only then closes what run() was polling.
 */
#include "vaultfs/control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace bv::vaultfs {
namespace {

constexpr size_t kMaxLine = 4096;

// Retries short writes until all of `text` is out. MSG_NOSIGNAL turns a vanished reader into an
// error return instead of a SIGPIPE that would end the process.
void sendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // the client went away; its connection is closed on next read
    }
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

ControlServer::ControlServer(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {}

ControlServer::~ControlServer() {
  // Joinable only when start() got to its last step, so wake_ is a valid descriptor here.
  if (thread_.joinable()) {
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof(one)) < 0) {
      // The thread then stays in poll; eventfd writes only fail on overflow.
    }
    thread_.join();
  }
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  if (wake_ >= 0) {
    ::close(wake_);
  }
}

std::string ControlServer::start() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, hence >= and the size() + 1 copied below.
  if (path_.size() >= sizeof(address.sun_path)) {
    return "control socket path too long: " + path_;
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  // A socket left behind by a process that died is replaced; anything else
  // at that path is not touched.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    ::unlink(path_.c_str());
  }
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    return std::string("socket: ") + std::strerror(errno);
  }
  // Made owner-only from the start: a chmod after bind would leave a moment
  // in which others could connect.
  const mode_t previousMask = ::umask(0177);
  const int bound = ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  ::umask(previousMask);
  if (bound != 0 || ::listen(listener_, 16) != 0) {
    // Built before the close, which may overwrite errno.
    std::string reason = std::string("bind ") + path_ + ": " + std::strerror(errno);
    ::close(listener_);
    // Keeps the destructor from unlinking the path, which may hold somebody else's file when bind
    // refused it.
    listener_ = -1;
    return reason;
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) {
    return std::string("eventfd: ") + std::strerror(errno);
  }
  thread_ = std::thread([this] { run(); });
  return {};
}

void ControlServer::run() {
  std::map<int, std::string> clients;  // descriptor -> bytes of an unfinished line
  for (;;) {
    std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& [fd, pending] : clients) {
      fds.push_back({fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    // Looked at before any client, so a stop wins over commands already waiting. The counter is
    // not read back, since the loop ends here.
    if (fds[0].revents != 0) {
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        clients[client];
      }
    }
    // Walks the polled snapshot, not `clients`, so erasing a client is fine; one accepted above is
    // first polled in the next round.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      const int fd = fds[i].fd;
      std::string& pending = clients[fd];
      char buffer[1024];
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        ::close(fd);
        clients.erase(fd);
        continue;
      }
      pending.append(buffer, static_cast<size_t>(n));
      size_t newline;
      // One read may carry several commands: "status\nsettle\nov" gives two replies and leaves
      // "ov" for the next read.
      while ((newline = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        sendAll(fd, handler_(line) + "\n");
      }
      // Limits only the unfinished rest, after complete lines have been taken out.
      if (pending.size() > kMaxLine) {
        sendAll(fd, "error: line too long\n");
        ::close(fd);
        clients.erase(fd);
      }
    }
  }
  for (const auto& [fd, pending] : clients) {
    ::close(fd);
  }
}

}  // namespace bv::vaultfs
