// The real Dolphin on an X server of its own (Xvfb), with the Dolphin
// plugins of this build on QT_PLUGIN_PATH and the session bus of
// DBUS_SESSION_BUS_ADDRESS (a test's private bus), for the window test and
// the benchmark; or, for the test of the installed packages, as another
// user in a session of its own with no plugin path (DolphinLaunch). Its
// configuration and cache live in a directory of their own, so that no
// setting of the machine's user changes what it shows.
//
// Threading: one thread drives a HeadlessDolphin.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bv::dolphin::testing {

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
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
    }
    return pid_ > 0;
  }
  // Asks it to end, waits at most five seconds, then kills it.
  void stop() {
    if (!running()) {
      return;
    }
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && running(); ++i) {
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
};

// How Dolphin is started: by default as this process's user with this
// build's plugins on QT_PLUGIN_PATH.
struct DolphinLaunch {
  // Words before "dolphin ...", e.g. those that run it as another user
  // under dbus-run-session.
  std::vector<std::string> prefix;
  // Set besides the display and the rest below, overriding them.
  std::map<std::string, std::string> environment;
  // QT_PLUGIN_PATH; nullopt leaves it unset (Dolphin finds what is installed).
#ifdef BV_DOLPHIN_PLUGIN_ROOT
  std::optional<std::string> pluginPath = BV_DOLPHIN_PLUGIN_ROOT;
#else
  std::optional<std::string> pluginPath;
#endif
};

class HeadlessDolphin {
 public:
  // Why this machine cannot run Dolphin headless, or "" when it can.
  static std::string missingTools() {
    for (const char* tool : {"dolphin", "Xvfb", "import", "xdotool"}) {
      if (!onPath(tool)) {
        return std::string(tool) + " is not installed (scripts/install-deps --dolphin installs it)";
      }
    }
    // Without an icon theme Dolphin draws no icons, and so no overlays.
    if (!std::filesystem::exists("/usr/share/icons/breeze/index.theme")) {
      return "breeze-icon-theme is not installed (scripts/install-deps --dolphin installs it)";
    }
    return "";
  }

  // Logs, configuration and cache go to `workDirectory`.
  explicit HeadlessDolphin(std::filesystem::path workDirectory, DolphinLaunch launch = {})
      : work_(std::move(workDirectory)), launch_(std::move(launch)) {}
  ~HeadlessDolphin() { stop(); }
  HeadlessDolphin(const HeadlessDolphin&) = delete;
  HeadlessDolphin& operator=(const HeadlessDolphin&) = delete;

  // Starts an X server of `width` x `height` and Dolphin on `directory`.
  // Empty on success, else why not.
  std::string start(const std::string& directory, int width = 1024, int height = 640) {
    width_ = width;
    height_ = height;
    display_ = startX();
    if (display_.empty()) {
      return "Xvfb did not start; its log: " + logPath("xvfb");
    }
    std::filesystem::create_directories(work_ / "config");
    std::filesystem::create_directories(work_ / "cache");
    std::vector<std::string> argv = launch_.prefix;
    argv.insert(argv.end(), {"dolphin", "--new-window", directory});
    std::map<std::string, std::string> environment = {
        {"DISPLAY", display_},
        {"QT_QPA_PLATFORM", "xcb"},
        {"XDG_CONFIG_HOME", (work_ / "config").string()},
        {"XDG_CACHE_HOME", (work_ / "cache").string()},
        // KIO starts its workers itself instead of asking klauncher,
        // which the private bus does not have.
        {"KDE_FORK_SLAVES", "1"},
    };
    // Dolphin refuses to run as root under sudo or kdesu.
    std::vector<std::string> unset = {"SUDO_USER", "KDESU_USER", "SUDO_UID", "SUDO_GID"};
    if (launch_.pluginPath) {
      environment["QT_PLUGIN_PATH"] = *launch_.pluginPath;
    } else {
      unset.push_back("QT_PLUGIN_PATH");
    }
    for (const auto& [name, value] : launch_.environment) {
      environment[name] = value;
    }
    dolphin_ = std::make_unique<Child>(std::move(argv), environment, unset, logPath("dolphin"));
    if (!dolphin_->ok()) {
      return "dolphin did not start";
    }
    if (!fitWindow()) {
      return "no Dolphin window; its log: " + logPath("dolphin");
    }
    return "";
  }

  bool running() { return dolphin_ != nullptr && dolphin_->running(); }
  // Asks Dolphin itself to end (SIGTERM to the process of its window), for a
  // launch whose prefix waits for it (as dbus-run-session does, ending its
  // bus after it), and waits at most `timeout` for the whole launch to end.
  bool quit(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::string window;
    run({"xdotool", "search", "--onlyvisible", "--class", "dolphin"}, &window);
    std::string pid;
    run({"xdotool", "getwindowpid", window.substr(0, window.find('\n'))}, &pid);
    if (std::atoi(pid.c_str()) <= 0 || kill(std::atoi(pid.c_str()), SIGTERM) != 0) {
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !running();
  }
  // Ends Dolphin and the X server.
  void stop() {
    dolphin_.reset();
    x_.reset();
  }
  std::string logPath(const std::string& what) const { return (work_ / (what + ".log")).string(); }

  // A screenshot of the whole screen, kept at `path`; null when it failed.
  QImage screenshot(const std::string& path) {
    if (run({"import", "-window", "root", path}, nullptr) != 0) {
      return QImage();
    }
    return QImage(QString::fromStdString(path));
  }

 private:
  // Runs a command on the display to its end; its exit status, -1 when it
  // could not start.
  int run(const std::vector<std::string>& argv, std::string* out) {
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

  // An X server of its own; its display name ("" when it did not start).
  std::string startX() {
    int fds[2];
    if (pipe(fds) != 0) {
      return "";
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string screen = std::to_string(width_) + "x" + std::to_string(height_) + "x24";
    x_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                 screen, "-nolisten", "tcp"},
        std::map<std::string, std::string>{}, std::vector<std::string>{}, logPath("xvfb"));
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
      number += c;
    }
    close(fds[0]);
    return number.empty() ? "" : ":" + number;
  }

  // Waits for Dolphin's window and makes it fill the screen (there is no
  // window manager to place it).
  bool fitWindow() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string window;
    while (window.empty() && std::chrono::steady_clock::now() < deadline && running()) {
      run({"xdotool", "search", "--onlyvisible", "--class", "dolphin"}, &window);
      if (window.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    window = window.substr(0, window.find('\n'));
    return !window.empty() && run({"xdotool", "windowmove", window, "0", "0", "windowsize", window,
                                   std::to_string(width_), std::to_string(height_)},
                                  nullptr) == 0;
  }

  const std::filesystem::path work_;
  const DolphinLaunch launch_;
  int width_ = 1024;
  int height_ = 640;
  std::string display_;
  std::unique_ptr<Child> x_;
  std::unique_ptr<Child> dolphin_;
};

}  // namespace bv::dolphin::testing
