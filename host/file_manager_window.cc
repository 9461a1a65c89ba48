#include "host/file_manager_window.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <thread>

#include "bus/bus_interface.h"
#include "host/doctor_paths.h"
#include "host/file_managers.h"
#include "host/gtkfm_launch.h"
#include "host/nautilus_launch.h"

namespace bv::host {
namespace {

using namespace std::chrono_literals;

// The build tree this bv-finder belongs to (<build>/host/bv-finder).
std::filesystem::path buildTree() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
}

bool onPath(const std::string& program) {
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

// The build's Nautilus module, and the folder Nautilus loads modules from
// (written into the build tree when CMake configured it).
constexpr char kNautilusModule[] = "gtkfm/nautilus/libbrindlevault-nautilus.so";
constexpr char kNautilusExtensionDirFile[] = "gtkfm/nautilus/nautilus-extension-dir.txt";

// The folder a GTK file manager loads modules from, as CMake wrote it into
// the build tree (`file`, relative to it).
std::string extensionDirFrom(const std::string& file) {
  std::ifstream in(buildTree() / file);
  std::string dir;
  std::getline(in, dir);
  return dir;
}

std::string nautilusExtensionDir() {
  return extensionDirFrom(kNautilusExtensionDirFile);
}

// Nemo, Caja and Thunar; null for Dolphin and Nautilus.
const Gtk3FileManager* gtk3(FileManager fileManager) {
  switch (fileManager) {
    case FileManager::kNemo:
      return &nemo();
    case FileManager::kCaja:
      return &caja();
    case FileManager::kThunar:
      return &thunar();
    default:
      return nullptr;
  }
}

std::string gtk3ExtensionDir(const Gtk3FileManager& fm) {
  return extensionDirFrom(std::filesystem::path(fm.module).parent_path() / "extension-dir.txt");
}

// Where the demo's file manager loads the integration from and where its bus
// finds bv-finderd. A bv-finder of a build tree (<build>/host/bv-finder,
// with <build>/CMakeCache.txt) uses that tree's plugins or module, laid over
// the file manager's folder where it loads from one only, and the tree's
// activation file. An installed one (<prefix>/bin/bv-finder, from the
// packages or cmake --install) has no tree: the file manager loads what is
// installed where it looks (the files bv-finder doctor checks), and the bus
// starts the bv-finderd whose activation file is installed beside.
struct Integration {
  bool fromBuild = false;
  std::vector<std::filesystem::path> files;  // what the file manager must find
  std::filesystem::path serviceDir;          // the bus's service folder
  std::string fix;                           // one line: how to get what is missing
};

Integration integrationOf(FileManager fileManager) {
  const std::filesystem::path build = buildTree();
  Integration integration;
  const Gtk3FileManager* fm = gtk3(fileManager);
  if (std::filesystem::exists(build / "CMakeCache.txt")) {
    integration.fromBuild = true;
    integration.serviceDir = build / "finderd/services";
    const std::vector<std::string> parts =
        fm != nullptr ? std::vector<std::string>{fm->module}
        : fileManager == FileManager::kDolphin
            ? std::vector<std::string>{"dolphin/plugins/" BV_DOCTOR_KF_SUBDIR
                                       "/overlayicon/brindlevault_overlay.so",
                                       "dolphin/plugins/" BV_DOCTOR_KF_SUBDIR
                                       "/kfileitemaction/brindlevault_fileitemaction.so"}
            : std::vector<std::string>{kNautilusModule, kNautilusExtensionDirFile};
    for (const std::string& part : parts) {
      integration.files.push_back(build / part);
    }
    integration.fix = "build it with: cmake --build " + build.string() + " --target " +
                      (fm != nullptr                          ? fm->target
                       : fileManager == FileManager::kDolphin ? "bv_dolphin"
                                                              : "bv_nautilus") +
                      " bv-finderd";
    return integration;
  }
  integration.serviceDir = build / "share/dbus-1/services";
  for (const FileManagerRow& row : defaultFileManagers()) {
    if (row.name == nameOf(fileManager)) {
      integration.files.assign(row.pluginFiles.begin(), row.pluginFiles.end());
      integration.fix = "sudo apt-get install " + row.package +
                        " (from a build tree: sudo cmake --install build/default)";
    }
  }
  return integration;
}

}  // namespace

const char* nameOf(FileManager fileManager) {
  if (const Gtk3FileManager* fm = gtk3(fileManager)) {
    return fm->name;
  }
  return fileManager == FileManager::kDolphin ? "Dolphin" : "Nautilus";
}

std::string optionOf(FileManager fileManager) {
  if (const Gtk3FileManager* fm = gtk3(fileManager)) {
    return std::string("--") + fm->program;
  }
  return fileManager == FileManager::kDolphin ? "--dolphin" : "--nautilus";
}

// The package that installs a file manager's integration.
static std::string packageOf(FileManager fileManager) {
  switch (fileManager) {
    case FileManager::kDolphin:
      return BV_DOCTOR_DOLPHIN_PACKAGE;
    case FileManager::kNautilus:
      return BV_DOCTOR_NAUTILUS_PACKAGE;
    case FileManager::kNemo:
      return BV_DOCTOR_NEMO_PACKAGE;
    case FileManager::kCaja:
      return BV_DOCTOR_CAJA_PACKAGE;
    case FileManager::kThunar:
      return BV_DOCTOR_THUNAR_PACKAGE;
  }
  return BV_DOCTOR_SERVICE_PACKAGE;
}

std::string FileManagerWindow::unavailableReason(FileManager fileManager) {
  const bool dolphin = fileManager == FileManager::kDolphin;
  const std::string option = optionOf(fileManager);
  const Gtk3FileManager* fm = gtk3(fileManager);
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    return "it needs a graphical display (neither DISPLAY nor WAYLAND_DISPLAY is set); "
           "scripts/demo-screenshot " +
           option + " takes a picture without one";
  }
  for (const char* program : {fm != nullptr ? fm->program
                              : dolphin     ? "dolphin"
                                            : "nautilus",
                              "dbus-run-session"}) {
    if (!onPath(program)) {
      return std::string(program) + " is not installed; scripts/install-deps " + option +
             " installs it";
    }
  }
  const Integration integration = integrationOf(fileManager);
  for (const std::filesystem::path& file : integration.files) {
    if (!std::filesystem::exists(file)) {
      return (integration.fromBuild ? "this build has no " : "") + file.string() +
             (integration.fromBuild ? "; " : " is not installed; ") + integration.fix;
    }
  }
  if (!std::filesystem::exists(integration.serviceDir / "kesto.BrindleVault.FinderSync.service")) {
    return integration.fromBuild
               ? "this build has no bv-finderd; build it with: cmake --build " +
                     buildTree().string() + " --target bv-finderd"
               : "bv-finderd is not installed (no " + integration.serviceDir.string() +
                     "/kesto.BrindleVault.FinderSync.service); sudo "
                     "apt-get install " BV_DOCTOR_SERVICE_PACKAGE;
  }
  if (!integration.fromBuild) {
    return "";
  }
  // A build tree's module is found only where the file manager looks: as
  // root the demo lays it over that folder, as anyone else it says how to
  // put one there.
  const bool nautilus = !dolphin && fm == nullptr;
  const std::string extensionDir = nautilus        ? nautilusExtensionDir()
                                   : fm != nullptr ? gtk3ExtensionDir(*fm)
                                                   : std::string();
  const char* module = nautilus ? kNautilusModule : fm != nullptr ? fm->module : nullptr;
  if (module != nullptr && geteuid() != 0 &&
      !std::filesystem::exists(std::filesystem::path(extensionDir) /
                               std::filesystem::path(module).filename())) {
    const std::string name = nameOf(fileManager);
    const std::string package = packageOf(fileManager);
    return name + " loads extensions from " + extensionDir + " only: install the " + package +
           " package (scripts/package builds it; then: sudo apt install "
           "./build/packages/" BV_DOCTOR_SERVICE_PACKAGE "_*.deb ./build/packages/" +
           package +
           "_*.deb), or this build's module there (sudo cmake --install build/default), or "
           "run the demo as root, which lays this build's module over that folder for the "
           "demo's " +
           name + " alone";
  }
  return "";
}

FileManagerWindow::~FileManagerWindow() {
  stop();
}

std::string FileManagerWindow::busAddress() const {
  return "unix:path=" + (dir_ / "bus").string();
}

std::string FileManagerWindow::logPath() const {
  std::string name = nameOf(fileManager_);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return (dir_ / (name + ".log")).string();
}

std::vector<std::string> FileManagerWindow::logTail() const {
  std::ifstream in(logPath());
  std::deque<std::string> lines;
  for (std::string text; std::getline(in, text);) {
    lines.push_back(text);
    if (lines.size() > 12) {
      lines.pop_front();
    }
  }
  return {lines.begin(), lines.end()};
}

std::string FileManagerWindow::start(const std::string& left, const std::string& right) {
  const bool dolphin = fileManager_ == FileManager::kDolphin;
  std::string pattern = (std::filesystem::temp_directory_path() /
                         ("bv-" + optionOf(fileManager_).substr(2) + "-XXXXXX"))
                            .string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return std::string("cannot make a temporary directory: ") + std::strerror(errno);
  }
  dir_ = pattern;
  const std::filesystem::path runtime = dir_ / "run";
  std::error_code ec;
  std::filesystem::create_directory(runtime, ec);
  chmod(runtime.c_str(), 0700);
  const std::filesystem::path config = dir_ / "session.conf";
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
      << (dir_ / "bus").string() << "</listen>\n  <servicedir>"
      << integrationOf(fileManager_).serviceDir.string()
      << "</servicedir>\n  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
         "</busconfig>\n";

  std::map<std::string, std::string> set;
  std::vector<std::string> args = {"dbus-run-session", "--config-file=" + config.string(), "--"};
  // Installed, the file manager finds the integration where it looks.
  const bool fromBuild = integrationOf(fileManager_).fromBuild;
  if (dolphin) {
    if (fromBuild) {
      set["QT_PLUGIN_PATH"] = (buildTree() / "dolphin/plugins").string();
    }
    set["XDG_RUNTIME_DIR"] = runtime.string();
    // KIO starts its workers itself rather than asking klauncher, which this
    // bus does not have (asking it first costs seconds).
    set["KDE_FORK_SLAVES"] = "1";
    args.insert(args.end(), {"dolphin", "--new-window", "--split", left, right});
  } else if (const Gtk3FileManager* fm = gtk3(fileManager_)) {
    // As for Nautilus below; GTK 3 draws with cairo on any display.
    set = nautilusEnvironment((dir_ / "home").string(), runtime.string(), /*headless=*/false);
    const std::vector<std::string> open = openCommand(*fm, {left, right});
    args.insert(args.end(), open.begin(), open.end());
    if (fromBuild && geteuid() == 0) {
      const std::filesystem::path modules = dir_ / "extensions";
      std::filesystem::create_directory(modules, ec);
      std::filesystem::create_symlink(buildTree() / fm->module,
                                      modules / std::filesystem::path(fm->module).filename(), ec);
      // Debian's packages do not make the folder.
      std::filesystem::create_directories(gtk3ExtensionDir(*fm), ec);
      args = withNautilusExtensions(modules.string(), gtk3ExtensionDir(*fm), args);
    }
  } else {
    // A home of its own: no setting of the user's changes what it shows, and
    // bv-finderd (started by this bus, with this environment) installs the
    // emblems where this Nautilus looks. Cairo draws on any X display; GTK's
    // GL renderer leaves the view at "Loading…" where there is no GL (Xvfb).
    set = nautilusEnvironment((dir_ / "home").string(), runtime.string(), /*headless=*/true);
    args.insert(args.end(), {"nautilus", "--new-window", left, right});
    if (fromBuild && geteuid() == 0) {
      const std::filesystem::path modules = dir_ / "extensions";
      std::filesystem::create_directory(modules, ec);
      std::filesystem::create_symlink(buildTree() / kNautilusModule,
                                      modules / std::filesystem::path(kNautilusModule).filename(),
                                      ec);
      args = withNautilusExtensions(modules.string(), nautilusExtensionDir(), args);
    }
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Dolphin refuses to run as root for a sudo or kdesu user; the demo run
    // by root shows its volumes to root on purpose.
    if (name != "SUDO_USER" && name != "KDESU_USER" && name != "DBUS_SESSION_BUS_ADDRESS" &&
        name != "XDG_RUNTIME_DIR" && set.count(name) == 0) {
      env.push_back(entry);
    }
  }
  for (const auto& [name, value] : set) {
    env.push_back(name + "=" + value);
  }
  const std::string log = logPath();
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // A process group of its own, to be ended whole; no signal blocked (this
  // process blocks its own for its signal thread, and children inherit that).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  const int r = posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) {
    pid_ = -1;
    return std::string("cannot start dbus-run-session: ") + std::strerror(r);
  }
  return "";
}

bool FileManagerWindow::running() {
  if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
  }
  return pid_ > 0;
}

void FileManagerWindow::stop() {
  if (running()) {
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 100 && running(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    if (running()) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

ServiceClient::~ServiceClient() {
  sd_bus_flush_close_unref(bus_);
}

std::string ServiceClient::connect(const std::string& address, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int r = 0;
  do {
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    r = sd_bus_new(&bus_);
    if (r >= 0) {
      r = sd_bus_set_address(bus_, address.c_str());
    }
    if (r >= 0) {
      r = sd_bus_set_bus_client(bus_, 1);
    }
    if (r >= 0) {
      r = sd_bus_start(bus_);
    }
    if (r >= 0) {
      return "";
    }
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::string("cannot reach the file manager's session bus: ") + std::strerror(-r);
}

bool ServiceClient::pick(const std::vector<std::string>& selection, const std::string& title) {
  // GetMenu (no action) or Invoke (an action) on the selection.
  auto call = [&](const char* member, const char* action, sd_bus_message** reply) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, bus::kServiceName, bus::kObjectPath,
                                           bus::kInterfaceName, member);
    if (r >= 0) {
      r = action != nullptr ? sd_bus_message_append(m, "s", action)
                            : sd_bus_message_append(m, "u", bus::kMenuKindItems);
    }
    if (r >= 0) {
      r = sd_bus_message_open_container(m, 'a', "ay");
    }
    for (const std::string& path : selection) {
      if (r >= 0) {
        r = sd_bus_message_append_array(m, 'y', path.data(), path.size());
      }
    }
    if (r >= 0) {
      r = sd_bus_message_close_container(m);
    }
    if (r >= 0) {
      r = sd_bus_message_append_array(m, 'y', "", 0);
    }
    if (r >= 0) {
      // The bus's own timeout: the first call starts the service.
      r = sd_bus_call(bus_, m, 0, nullptr, reply);
    }
    sd_bus_message_unref(m);
    return r >= 0;
  };
  std::string action;
  sd_bus_message* reply = nullptr;
  if (call("GetMenu", nullptr, &reply) &&
      sd_bus_message_enter_container(reply, 'a', "(ssbi)") >= 0) {
    const char* itemTitle = nullptr;
    const char* itemAction = nullptr;
    int enabled = 0;
    int32_t parent = 0;
    while (sd_bus_message_read(reply, "(ssbi)", &itemTitle, &itemAction, &enabled, &parent) > 0) {
      if (title == itemTitle && enabled != 0 && parent >= 0) {
        action = itemAction;
      }
    }
  }
  sd_bus_message_unref(reply);
  return !action.empty() && call("Invoke", action.c_str(), nullptr);
}

}  // namespace bv::host
