// The real Dolphin on an X server of its own (Xvfb), with the Dolphin
// plugins of this build on QT_PLUGIN_PATH and the session bus of
// DBUS_SESSION_BUS_ADDRESS (a test's private bus), for the window test and
// the benchmark. Its configuration and cache live in a directory of their
// own, so that no setting of the machine's user changes what it shows.
//
// Threading: one thread drives a HeadlessDolphin.
#pragma once

#include <QImage>
#include <QString>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/headless_display.h"

namespace bv::dolphin::testing {

using bv::testing::Child;
using bv::testing::onPath;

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
  explicit HeadlessDolphin(std::filesystem::path workDirectory) : work_(std::move(workDirectory)) {}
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
    dolphin_ = std::make_unique<Child>(
        std::vector<std::string>{"dolphin", "--new-window", directory},
        std::map<std::string, std::string>{
            {"DISPLAY", display},
            {"QT_QPA_PLATFORM", "xcb"},
            {"QT_PLUGIN_PATH", BV_DOLPHIN_PLUGIN_ROOT},
            {"XDG_CONFIG_HOME", (work_ / "config").string()},
            {"XDG_CACHE_HOME", (work_ / "cache").string()},
            // KIO starts its workers itself instead of asking klauncher,
            // which the private bus does not have.
            {"KDE_FORK_SLAVES", "1"},
        },
        // Dolphin refuses to run as root under sudo or kdesu.
        std::vector<std::string>{"SUDO_USER", "KDESU_USER", "SUDO_UID", "SUDO_GID"},
        logPath("dolphin"));
    if (!dolphin_->ok()) {
      return "dolphin did not start";
    }
    if (!x_.fitWindow("dolphin", width, height, [this] { return running(); })) {
      return "no Dolphin window; its log: " + logPath("dolphin");
    }
    return "";
  }

  bool running() { return dolphin_ != nullptr && dolphin_->running(); }
  // Ends Dolphin and the X server.
  void stop() {
    dolphin_.reset();
    x_.stop();
  }
  std::string logPath(const std::string& what) const { return (work_ / (what + ".log")).string(); }

  // A screenshot of the whole screen, kept at `path`; null when it failed.
  QImage screenshot(const std::string& path) {
    return x_.screenshot(path) ? QImage(QString::fromStdString(path)) : QImage();
  }

 private:
  const std::filesystem::path work_;
  bv::testing::XServer x_{logPath("xvfb")};
  std::unique_ptr<Child> dolphin_;
};

}  // namespace bv::dolphin::testing
