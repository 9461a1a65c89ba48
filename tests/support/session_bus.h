// A private D-Bus session bus for one test: a dbus-daemon started for it and
// stopped with it. Sets DBUS_SESSION_BUS_ADDRESS while it lives, so that the
// code under test and tools such as dbus-send find it. Given service
// directories, the bus starts the services they describe on demand
// (activation), with the test's environment and the bus's standard error.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace bv::testing {

class PrivateSessionBus {
 public:
  // A daemon at an address of its own choosing.
  PrivateSessionBus() {
    spawn("");
    publish();
  }
  // A daemon listening at `address` (such as "unix:path=DIR/bus"): stop()
  // and start() end it and bring a new one up at the same address, as when
  // the user's bus goes away and comes back. address() is then `address`.
  explicit PrivateSessionBus(const std::string& address) {
    spawn(address);
    publish();
  }
  // A daemon that activates the services of `serviceDirectory`, with its
  // configuration in `configDirectory` and its standard error (and so that
  // of the services it starts) appended to `stderrPath` ("" for none).
  // `extraConfig` goes into the configuration as it is (limits, say).
  PrivateSessionBus(const std::string& serviceDirectory,
                    const std::string& configDirectory,
                    const std::string& stderrPath,
                    const std::string& extraConfig = "")
      : stderrPath_(stderrPath) {
    configFile_ = configDirectory + "/session.conf";
    std::ofstream(configFile_)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           "  \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir="
        << configDirectory
        << "</listen>\n"
           "  <servicedir>"
        << serviceDirectory
        << "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
        << extraConfig << "</busconfig>\n";
    spawn("");
    publish();
  }

  ~PrivateSessionBus() {
    stop();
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

  // Ends the daemon; its clients see their connections close.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // A new daemon at the address given to the constructor, listening when
  // this returns. False when it did not start.
  bool start() {
    stop();
    if (listenAddress_.empty()) {
      return false;
    }
    spawn(listenAddress_);
    return ok();
  }

 private:
  // Starts dbus-daemon and reads the address it prints once it listens.
  void spawn(const std::string& listenAddress) {
    listenAddress_ = listenAddress;
    address_.clear();
    int fds[2];
    if (pipe(fds) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (stderrPath_.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath_.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    const std::string addressOption = "--address=" + listenAddress;
    const std::string configOption = "--config-file=" + configFile_;
    std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--nofork"),
                               const_cast<char*>("--print-address=1")};
    argv.push_back(configFile_.empty() ? const_cast<char*>("--session")
                                       : const_cast<char*>(configOption.c_str()));
    if (!listenAddress.empty()) {
      argv.push_back(const_cast<char*>(addressOption.c_str()));
    }
    argv.push_back(nullptr);
    const int r = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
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
    if (!listenAddress.empty() && !address_.empty()) {
      // The printed address names this daemon's guid, which a client checks;
      // the listening address fits every daemon started there.
      address_ = listenAddress;
    }
  }

  void publish() {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      previous_ = old;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  pid_t pid_ = -1;
  std::string listenAddress_;  // empty: the daemon chose its own
  std::string address_;
  std::string previous_;
  std::string configFile_;  // empty: the standard session configuration
  std::string stderrPath_;  // empty: /dev/null
};

}  // namespace bv::testing
