// bv-finder demo --dolphin: the demo volumes in a real Dolphin window on the
// user's display, with the Dolphin plugins and bv-finderd of this build.
//
// Dolphin runs on a session bus of its own (dbus-run-session with a
// configuration naming the build's service directory), which starts the
// build's bv-finderd on the plugins' first call; closing Dolphin ends the
// bus, and the service with it. The demo's commands go to that bv-finderd
// through ServiceClient, so that the badges Dolphin shows follow them.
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

class DolphinWindow {
 public:
  // Empty when the window can be shown; else why not, and what to do.
  static std::string unavailableReason();

  DolphinWindow() = default;
  ~DolphinWindow();
  DolphinWindow(const DolphinWindow&) = delete;
  DolphinWindow& operator=(const DolphinWindow&) = delete;

  // Opens `left` and `right` side by side, for root even where sudo or kdesu
  // made this process (Dolphin refuses those otherwise). Empty on success,
  // else why not.
  std::string start(const std::string& left, const std::string& right);
  // False once Dolphin (with its bus) has ended.
  bool running();
  // Ends Dolphin, its bus and the service, and removes their directory.
  void stop();

  // The address of Dolphin's session bus.
  std::string busAddress() const;
  // Where Dolphin's and the bus's output goes, and its last lines.
  std::string logPath() const;
  std::vector<std::string> logTail() const;

 private:
  std::filesystem::path dir_;  // the bus socket, its configuration, the log
  pid_t pid_ = -1;             // dbus-run-session, leading its process group
};

// A client of bv-finderd that picks menu items as the Dolphin plugin does:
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
