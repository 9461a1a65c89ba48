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

#include <QImage>
#include <QString>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/headless_display.h"

namespace bv::dolphin::testing {

using bv::testing::Child;
using bv::testing::onPath;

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
    const std::string display = x_.start(width, height);
    if (display.empty()) {
      return "Xvfb did not start; its log: " + logPath("xvfb");
    }
    std::filesystem::create_directories(work_ / "config");
    std::filesystem::create_directories(work_ / "cache");
    std::vector<std::string> argv = launch_.prefix;
    argv.insert(argv.end(), {"dolphin", "--new-window", directory});
    std::map<std::string, std::string> environment = {
        {"DISPLAY", display},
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
    if (!x_.fitWindow("dolphin", width, height, [this] { return running(); })) {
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
    x_.run({"xdotool", "search", "--onlyvisible", "--class", "dolphin"}, &window);
    std::string pid;
    x_.run({"xdotool", "getwindowpid", window.substr(0, window.find('\n'))}, &pid);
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
    x_.stop();
  }
  std::string logPath(const std::string& what) const { return (work_ / (what + ".log")).string(); }

  // Its X server, for sending keys and counting windows.
  const bv::testing::XServer& x() const { return x_; }

  // A screenshot of the whole screen, kept at `path`; null when it failed.
  QImage screenshot(const std::string& path) {
    return x_.screenshot(path) ? QImage(QString::fromStdString(path)) : QImage();
  }

 private:
  const std::filesystem::path work_;
  const DolphinLaunch launch_;
  bv::testing::XServer x_{logPath("xvfb")};
  std::unique_ptr<Child> dolphin_;
};

}  // namespace bv::dolphin::testing
