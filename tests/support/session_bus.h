// A private D-Bus session bus for one test: a dbus-daemon started for it and
// stopped with it. Sets DBUS_SESSION_BUS_ADDRESS while it lives, so that the
// code under test and tools such as dbus-send find it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace bv::testing {

class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    int fds[2];
    if (pipe(fds) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                    const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
    const int r = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (r != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
      address_ += c;
    }
    close(fds[0]);
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      previous_ = old;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  ~PrivateSessionBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (previous_.empty()) {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
      setenv("DBUS_SESSION_BUS_ADDRESS", previous_.c_str(), 1);
    }
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool ok() const { return pid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string previous_;
};

}  // namespace bv::testing
