// What the tests that run a real file manager on an X server of their own
// (Xvfb) share: finding a program, a child process with an environment of
// its own, the X server, and commands run on its display (screenshots,
// window placement).
//
// Threading: one thread drives each object.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bv::testing {

// True when `program` is an executable on PATH.
inline bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    if (access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Looks at `done` every `period` until it holds or `timeout` passes (a guard
// against a hang, not a measure); whether it held.
inline bool pollUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout,
                      std::chrono::milliseconds period = std::chrono::milliseconds(100)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(period);
  }
  return true;
}

// A child process with an environment of its own, its output appended to a
// log; ended with SIGTERM (then SIGKILL) when it goes.
class Child {
 public:
  Child(std::vector<std::string> argv,
        const std::map<std::string, std::string>& setEnv,
        const std::vector<std::string>& unsetEnv,
        const std::string& logPath) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (setEnv.count(name) == 0 &&
          std::find(unsetEnv.begin(), unsetEnv.end(), name) == unsetEnv.end()) {
        env.push_back(entry);
      }
    }
    for (const auto& [name, value] : setEnv) {
      env.push_back(name + "=" + value);
    }
    std::vector<char*> args;
    for (std::string& a : argv) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ok() const { return pid_ > 0; }
  bool running() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return pid_ > 0;
  }
  // Waits at most `timeout` for it to end: its exit status, 128 + N for
  // signal N; -1 when it did not start or ran past `timeout` (then killed).
  int wait(std::chrono::milliseconds timeout) {
    if (!pollUntil([this] { return !running(); }, timeout, std::chrono::milliseconds(20))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    return exitStatus_;
  }
  // Asks it to end, waits at most `grace` (five seconds), then kills it.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    if (!running()) {
      return;
    }
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

// An X server of its own (Xvfb) of `width` x `height`, its output in a log.
class XServer {
 public:
  explicit XServer(const std::string& logPath) : log_(logPath) {}
  // Its display name (":N"), "" when it did not start.
  std::string start(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) {
      return "";
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    x_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                 screen, "-nolisten", "tcp"},
        std::map<std::string, std::string>{}, std::vector<std::string>{}, log_);
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
      number += c;
    }
    close(fds[0]);
    display_ = number.empty() ? "" : ":" + number;
    return display_;
  }
  void stop() { x_.reset(); }
  const std::string& display() const { return display_; }

  // Runs a command on the display to its end; its exit status, -1 when it
  // could not start. Its standard output goes to `out` when given.
  int run(const std::vector<std::string>& argv, std::string* out) const {
    std::string command = "DISPLAY=" + display_;
    for (const std::string& a : argv) {
      command += " '" + a + "'";
    }
    command += " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      return -1;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      if (out != nullptr) {
        out->append(buffer, n);
      }
    }
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Waits (at most `timeout`, while `alive` holds) for a visible window of
  // `windowClass` and makes it fill `width` x `height` at the origin (there
  // is no window manager to place it). False when none came.
  bool fitWindow(const std::string& windowClass,
                 int width,
                 int height,
                 const std::function<bool()>& alive,
                 std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string window;
    while (window.empty() && std::chrono::steady_clock::now() < deadline && alive()) {
      run({"xdotool", "search", "--onlyvisible", "--class", windowClass}, &window);
      if (window.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    window = window.substr(0, window.find('\n'));
    return !window.empty() && run({"xdotool", "windowmove", window, "0", "0", "windowsize", window,
                                   std::to_string(width), std::to_string(height)},
                                  nullptr) == 0;
  }

  // How many windows of `windowClass` are visible now: a program's main
  // window, and one more for each of its menus that is open.
  int visibleWindows(const std::string& windowClass) const {
    std::string windows;
    run({"xdotool", "search", "--onlyvisible", "--class", windowClass}, &windows);
    return static_cast<int>(std::count(windows.begin(), windows.end(), '\n'));
  }

  // A screenshot of the whole screen, kept at `path`; false when it failed.
  bool screenshot(const std::string& path) const {
    return run({"import", "-window", "root", path}, nullptr) == 0;
  }

 private:
  std::string log_;
  std::string display_;
  std::unique_ptr<Child> x_;
};

}  // namespace bv::testing
