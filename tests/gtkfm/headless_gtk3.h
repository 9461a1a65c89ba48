// A real GTK 3 file manager (Caja, Nemo or Thunar: host/gtkfm_launch.h) on
// an X server of its own (Xvfb), with the extension module of this build
// laid over its extension folder and the session bus of
// DBUS_SESSION_BUS_ADDRESS (a test's private bus, which starts the build's
// bv-finderd and nothing else). Its home, settings and cache live in a
// directory of their own; its XDG_DATA_HOME is the test's, where bv-finderd
// installs the emblems.
//
// Threading: one thread drives a HeadlessGtk3.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/gtkfm_launch.h"
#include "tests/support/headless_display.h"

namespace bv::gtkfm::testing {

using bv::testing::Child;
using bv::testing::onPath;

class HeadlessGtk3 {
 public:
  // Why this machine cannot run `fm` headless with the module laid over
  // `extensionDir`, or "" when it can.
  static std::string missingTools(const host::Gtk3FileManager& fm,
                                  const std::string& extensionDir) {
    const std::string install = std::string("scripts/install-deps --") + fm.program;
    for (const char* tool : {fm.program, "Xvfb", "import", "xdotool", "unshare"}) {
      if (!onPath(tool)) {
        return std::string(tool) + " is not installed (" + install + " installs it)";
      }
    }
    if (geteuid() != 0) {
      return "laying the module over " + std::string(fm.name) + "'s extension folder needs root";
    }
    // Debian's packages do not make the folder; an empty one is harmless.
    std::error_code ec;
    std::filesystem::create_directories(extensionDir, ec);
    if (!std::filesystem::is_directory(extensionDir)) {
      return "cannot make " + std::string(fm.name) + "'s extension folder " + extensionDir;
    }
    return "";
  }

  // Logs, home and the module's folder go to `workDirectory`.
  HeadlessGtk3(const host::Gtk3FileManager& fm, std::filesystem::path workDirectory)
      : fm_(fm), work_(std::move(workDirectory)) {}
  ~HeadlessGtk3() { stop(); }
  HeadlessGtk3(const HeadlessGtk3&) = delete;
  HeadlessGtk3& operator=(const HeadlessGtk3&) = delete;

  // Starts an X server of `width` x `height` and the file manager on
  // `directory` with `module` laid over `extensionDir` as its only
  // extension. Empty on success, else why not.
  std::string start(const std::string& directory,
                    const std::string& module,
                    const std::string& extensionDir,
                    int width = 1024,
                    int height = 640) {
    const std::string display = x_.start(width, height);
    if (display.empty()) {
      return "Xvfb did not start; its log: " + logPath("xvfb");
    }
    const std::filesystem::path modules = work_ / "extensions";
    std::filesystem::create_directories(modules);
    std::filesystem::create_symlink(module, modules / std::filesystem::path(module).filename());
    const std::filesystem::path runtime = work_ / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::map<std::string, std::string> env =
        host::nautilusEnvironment((work_ / "home").string(), runtime.string(), false);
    if (const char* data = std::getenv("XDG_DATA_HOME")) {
      env["XDG_DATA_HOME"] = data;
    }
    env["DISPLAY"] = display;
    fm_process_ = std::make_unique<Child>(
        host::withNautilusExtensions(modules.string(), extensionDir,
                                     host::openCommand(fm_, {directory})),
        env, std::vector<std::string>{"WAYLAND_DISPLAY"}, logPath(fm_.program));
    if (!fm_process_->ok()) {
      return std::string(fm_.program) + " did not start";
    }
    if (!x_.fitWindow(fm_.program, width, height, [this] { return running(); })) {
      return std::string("no ") + fm_.name + " window; its log: " + logPath(fm_.program);
    }
    return "";
  }

  bool running() { return fm_process_ != nullptr && fm_process_->running(); }
  // Ends the file manager and the X server.
  void stop() {
    fm_process_.reset();
    x_.stop();
  }
  std::string logPath(const std::string& what) const { return (work_ / (what + ".log")).string(); }
  const bv::testing::XServer& x() const { return x_; }

 private:
  const host::Gtk3FileManager& fm_;
  const std::filesystem::path work_;
  bv::testing::XServer x_{logPath("xvfb")};
  std::unique_ptr<Child> fm_process_;
};

}  // namespace bv::gtkfm::testing
