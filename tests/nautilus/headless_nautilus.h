// The real Nautilus on an X server of its own (Xvfb), with the extension
// module of this build laid over its extension folder (host/nautilus_launch.h)
// and the session bus of DBUS_SESSION_BUS_ADDRESS (a test's private bus,
// which starts the build's bv-finderd and nothing else, so no file indexer
// either). Its home, settings and cache live in a directory of their own; its
// XDG_DATA_HOME is the test's, where bv-finderd installs the emblems.
//
// Threading: one thread drives a HeadlessNautilus.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/nautilus_launch.h"
#include "tests/support/headless_display.h"

namespace bv::nautilus::testing {

using bv::testing::Child;
using bv::testing::onPath;

class HeadlessNautilus {
 public:
  // Why this machine cannot run Nautilus headless with the module, or "" when
  // it can.
  static std::string missingTools() {
    for (const char* tool : {"nautilus", "Xvfb", "import", "xdotool", "unshare"}) {
      if (!onPath(tool)) {
        return std::string(tool) +
               " is not installed (scripts/install-deps --nautilus installs it)";
      }
    }
    if (!std::filesystem::is_directory(BV_NAUTILUS_EXTENSION_DIR)) {
      return std::string("Nautilus's extension folder ") + BV_NAUTILUS_EXTENSION_DIR +
             " is missing (scripts/install-deps --nautilus installs Nautilus)";
    }
    if (geteuid() != 0) {
      return "laying the module over Nautilus's extension folder needs root";
    }
    return "";
  }

  // Logs, home and the module's folder go to `workDirectory`.
  explicit HeadlessNautilus(std::filesystem::path workDirectory)
      : work_(std::move(workDirectory)) {}
  ~HeadlessNautilus() { stop(); }
  HeadlessNautilus(const HeadlessNautilus&) = delete;
  HeadlessNautilus& operator=(const HeadlessNautilus&) = delete;

  // Starts an X server of `width` x `height` and Nautilus on `directory`,
  // with the module `module` (none: "") as its only extension and
  // `extraEnv` added to its environment. Empty on success, else why not.
  std::string start(const std::string& directory,
                    const std::string& module,
                    int width = 1024,
                    int height = 640,
                    const std::map<std::string, std::string>& extraEnv = {}) {
    const std::string display = x_.start(width, height);
    if (display.empty()) {
      return "Xvfb did not start; the end of its log:\n" + logTail("xvfb");
    }
    const std::filesystem::path modules = work_ / "extensions";
    std::filesystem::create_directories(modules);
    if (!module.empty()) {
      std::filesystem::create_symlink(module, modules / std::filesystem::path(module).filename());
    }
    const std::filesystem::path runtime = work_ / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::map<std::string, std::string> env =
        host::nautilusEnvironment((work_ / "home").string(), runtime.string(), true);
    if (const char* data = std::getenv("XDG_DATA_HOME")) {
      env["XDG_DATA_HOME"] = data;
    }
    env["DISPLAY"] = display;
    env.insert(extraEnv.begin(), extraEnv.end());
    nautilus_ = std::make_unique<Child>(
        host::withNautilusExtensions(modules.string(), BV_NAUTILUS_EXTENSION_DIR,
                                     {"nautilus", "--new-window", directory}),
        env, std::vector<std::string>{"WAYLAND_DISPLAY"}, logPath("nautilus"));
    if (!nautilus_->ok()) {
      return "nautilus did not start";
    }
    if (!x_.fitWindow("nautilus", width, height, [this] { return running(); })) {
      return "no Nautilus window; the end of its log:\n" + logTail("nautilus");
    }
    return "";
  }

  bool running() { return nautilus_ != nullptr && nautilus_->running(); }
  // Ends Nautilus and the X server.
  void stop() {
    nautilus_.reset();
    x_.stop();
  }
  std::string logPath(const std::string& what) const { return (work_ / (what + ".log")).string(); }
  // The last 2,000 bytes of that log (the test's directory goes with it).
  std::string logTail(const std::string& what) const {
    std::ifstream in(logPath(what));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }
  const bv::testing::XServer& x() const { return x_; }

 private:
  const std::filesystem::path work_;
  bv::testing::XServer x_{logPath("xvfb")};
  std::unique_ptr<Child> nautilus_;
};

}  // namespace bv::nautilus::testing
