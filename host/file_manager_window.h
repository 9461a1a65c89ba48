// bv-finder demo --dolphin / --nautilus: the demo volumes in a real file
// manager window on the user's display, with the file manager's extension
// and bv-finderd of this build.
//
// The file manager runs on a session bus of its own (dbus-run-session with a
// configuration naming the build's service directory), which starts the
// build's bv-finderd on the extension's first call; closing the file manager
// ends the bus, and the service with it. The demo's commands go to that
// bv-finderd through ServiceClient, so that the badges shown follow them.
//
// Run from a build tree, Dolphin finds the build's plugins through
// QT_PLUGIN_PATH. Nautilus loads the modules of one folder only: the session
// runs in a mount namespace of its own with the build's module laid over
// that folder (host/nautilus_launch.h), which needs root; for another user
// the module must be installed there (cmake --install). Nemo, Caja and
// Thunar are started the same way (host/gtkfm_launch.h). An installed
// bv-finder (the packages, cmake --install) uses what is installed: the
// file manager loads it from its own folder, and the bus starts the
// installed bv-finderd.
//
// Threading: both classes are used from the main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

typedef struct sd_bus sd_bus;

namespace bv::host {

enum class FileManager { kDolphin, kNautilus, kNemo, kCaja, kThunar };
inline constexpr FileManager kFileManagers[] = {FileManager::kDolphin, FileManager::kNautilus,
                                                FileManager::kNemo, FileManager::kCaja,
                                                FileManager::kThunar};

// "Dolphin", "Nautilus", "Nemo", "Caja" or "Thunar".
const char* nameOf(FileManager fileManager);
// Its option of bv-finder demo: "--dolphin", "--nautilus", ...
std::string optionOf(FileManager fileManager);

class FileManagerWindow {
 public:
  // Empty when the window can be shown; else why not, and what to do.
  static std::string unavailableReason(FileManager fileManager);

  explicit FileManagerWindow(FileManager fileManager) : fileManager_(fileManager) {}
  ~FileManagerWindow();
  FileManagerWindow(const FileManagerWindow&) = delete;
  FileManagerWindow& operator=(const FileManagerWindow&) = delete;

  // Opens `left` and `right` (Dolphin side by side, the others in a window
  // each), for root even where sudo or kdesu made this process (Dolphin
  // refuses those otherwise). Empty on success, else why not.
  std::string start(const std::string& left, const std::string& right);
  // False once the file manager (with its bus) has ended.
  bool running();
  // Ends the file manager, its bus and the service, and removes their
  // directory.
  void stop();

  // The address of the file manager's session bus.
  std::string busAddress() const;
  // Where the file manager's and the bus's output goes, and its last lines.
  std::string logPath() const;
  std::vector<std::string> logTail() const;

 private:
  const FileManager fileManager_;
  std::filesystem::path dir_;  // the bus socket, its configuration, the log
  pid_t pid_ = -1;             // dbus-run-session, leading its process group
};

// A client of bv-finderd that picks menu items as the file managers do:
// it asks for the menu of a selection and invokes the action of the item
// with a given title.
class ServiceClient {
 public:
  ServiceClient() = default;
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // Connects to the bus at `address`, trying for at most `timeout` while it
  // comes up. Empty on success, else why not.
  std::string connect(const std::string& address, std::chrono::milliseconds timeout);

  // Performs the enabled submenu item titled `title` of the service's menu
  // for `selection` (absolute paths); false when there is none or a call
  // fails. The first call may wait for the bus to start the service.
  bool pick(const std::vector<std::string>& selection, const std::string& title);

 private:
  sd_bus* bus_ = nullptr;
};

}  // namespace bv::host
