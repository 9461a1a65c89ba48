// The Debian packages that scripts/package leaves in build/packages/, as a
// user gets them: what each holds and depends on, lintian's verdict, and an
// install into a throwaway root (overlays of /usr, /etc and /var in a mount
// namespace of this test process) after which an ordinary user's Dolphin,
// GNOME Files, Nemo and Caja, each started in a session of the system's own
// session-bus configuration with nothing set by hand, show the badges of a
// bv-vaultfs volume and follow a pin, and Thunar's menu pins a file; the
// installed bv-finder's demo, alone and in each file manager's window; then
// a purge that must leave nothing of the packages behind.
//
// The packages are built once per run of scripts/test, before the default
// configuration's tests; the sanitizer builds skip these tests (the
// packages are the same whichever build runs them). Screenshots stay in the
// build directory (packages-<file manager>-*.png).
//
// Threading: the test's thread. The namespace test unshares the mount
// namespace of the whole process, which needs it single-threaded: nothing
// here starts a thread.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/dolphin/badge_colours.h"
#include "tests/dolphin/headless_dolphin.h"
#include "tests/support/headless_display.h"
#include "tests/support/language_locale.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/temp_dir.h"
#include "vaultfs/mountinfo.h"

namespace bv::packages::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bv::dolphin::testing::Blob;
using bv::dolphin::testing::Colour;
using bv::dolphin::testing::describe;
using bv::dolphin::testing::DolphinLaunch;
using bv::dolphin::testing::HeadlessDolphin;
using bv::dolphin::testing::shootUntil;
using bv::testing::OrdinaryUser;
using bv::testing::TempDir;

// Runs a program to its end with its output (and errors) appended to `out`,
// with `setEnv` set in this process's environment; its exit status, 128 + N
// for signal N, -1 when it did not start or ran past `timeout` (then killed).
int run(std::vector<std::string> argv,
        const std::string& out,
        const std::map<std::string, std::string>& setEnv = {},
        std::chrono::seconds timeout = 300s) {
  bv::testing::Child child(std::move(argv), setEnv, {}, out);
  return child.wait(timeout);
}

// The same, with the command line written to `log` before its output.
int runLogged(const std::vector<std::string>& argv,
              const std::string& log,
              const std::map<std::string, std::string>& setEnv = {},
              std::chrono::seconds timeout = 300s) {
  std::string line = "$";
  for (const std::string& a : argv) {
    line += " " + a;
  }
  std::ofstream(log, std::ios::app) << line << "\n";
  return run(argv, log, setEnv, timeout);
}

// The lines a program prints, or nullopt when it fails (its output then
// goes to `log`).
std::optional<std::vector<std::string>> linesOf(const std::vector<std::string>& argv,
                                                const std::string& log) {
  const std::string out = log + ".out";
  fs::remove(out);
  if (run(argv, out) != 0) {
    std::ofstream(log, std::ios::app) << bv::testing::readFile(out);
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::istringstream in(bv::testing::readFile(out));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The three packages: name → .deb in build/packages.
struct Package {
  std::string name;
  fs::path deb;
};

std::vector<Package> builtPackages() {
  std::vector<Package> packages;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(BV_PACKAGES_DIR, ec)) {
    const std::string file = entry.path().filename().string();
    if (entry.path().extension() == ".deb") {
      packages.push_back({file.substr(0, file.find('_')), entry.path()});
    }
  }
  std::sort(packages.begin(), packages.end(),
            [](const Package& a, const Package& b) { return a.name < b.name; });
  return packages;
}

constexpr const char* kPackageNames[] = {
    "brindle-vault",      "brindle-vault-dolphin", "brindle-vault-nautilus", "brindle-vault-nemo",
    "brindle-vault-caja", "brindle-vault-thunar",  "brindle-vault-vaultfs"};

class Debian : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef BV_SANITIZED
    GTEST_SKIP() << "the packages are built once per run (scripts/package, from the sources, "
                    "not from this build) and tested in the default configuration";
#endif
    packages_ = builtPackages();
    std::string missing;
    for (const char* name : kPackageNames) {
      if (std::none_of(packages_.begin(), packages_.end(),
                       [&](const Package& p) { return p.name == name; })) {
        missing += std::string(" ") + name;
      }
    }
    if (!missing.empty()) {
      const std::string why = std::string("no package") + missing + " in " + BV_PACKAGES_DIR +
                              " (scripts/package builds them; scripts/test runs it)";
      if (bv::testing::runningInCI()) {
        FAIL() << why;
      }
      GTEST_SKIP() << why;
    }
  }

  fs::path deb(const std::string& name) const {
    for (const Package& p : packages_) {
      if (p.name == name) {
        return p.deb;
      }
    }
    return {};
  }

  TempDir temp_;
  std::vector<Package> packages_;
};

// Each package holds its files where the system looks for them, and
// depends on what it needs.
TEST_F(Debian, HoldTheirFilesWhereTheSystemLooksAndDependOnWhatTheyNeed) {
  const std::string plugins = BV_QT_PLUGIN_DIR "/" BV_KF_SUBDIR;
  struct Expected {
    const char* package;
    std::vector<std::string> files;
    std::vector<std::string> depends;  // words of the Depends field
  };
  const Expected table[] = {
      {"brindle-vault",
       {"/usr/bin/bv-finderd", "/usr/bin/bv-finder",
        "/usr/share/dbus-1/services/kesto.BrindleVault.FinderSync.service",
        "/usr/lib/systemd/user/bv-finderd.service",
        "/usr/share/dbus-1/interfaces/kesto.BrindleVault.FinderSync1.xml",
        "/usr/share/man/man1/bv-finder.1.gz", "/usr/share/man/man1/bv-finderd.1.gz",
        "/usr/share/icons/hicolor/scalable/apps/brindle-vault.svg",
        // The translations, every language's where gettext looks (po/LINGUAS).
        "/usr/share/locale/de/LC_MESSAGES/brindle-vault.mo",
        "/usr/share/locale/es/LC_MESSAGES/brindle-vault.mo",
        "/usr/share/locale/fr/LC_MESSAGES/brindle-vault.mo",
        "/usr/share/locale/it/LC_MESSAGES/brindle-vault.mo",
        "/usr/share/locale/ja/LC_MESSAGES/brindle-vault.mo",
        "/usr/share/locale/nl/LC_MESSAGES/brindle-vault.mo",
        "/usr/share/locale/pl/LC_MESSAGES/brindle-vault.mo",
        "/usr/share/locale/pt_BR/LC_MESSAGES/brindle-vault.mo",
        "/usr/share/locale/ru/LC_MESSAGES/brindle-vault.mo",
        "/usr/share/locale/zh_CN/LC_MESSAGES/brindle-vault.mo"},
       {"libsystemd0", "default-dbus-session-bus", "libcairo2"}},
      {"brindle-vault-dolphin",
       {plugins + "/overlayicon/brindlevault_overlay.so",
        plugins + "/kfileitemaction/brindlevault_fileitemaction.so"},
       {"dolphin", std::string("brindle-vault (= ") + BV_VERSION + ")", BV_QT_DBUS_PACKAGE,
        // A KDE Frameworks 6 Dolphin draws no icon without Qt 6's SVG plugin.
        std::string_view(BV_KF_SUBDIR) == "kf6" ? "qt6-svg-plugins" : "dolphin"}},
      {"brindle-vault-nautilus",
       {"/usr/lib/x86_64-linux-gnu/nautilus/extensions-4/libbrindlevault-nautilus.so"},
       {"nautilus", std::string("brindle-vault (= ") + BV_VERSION + ")", "libglib2.0-0"}},
      {"brindle-vault-nemo",
       {"/usr/lib/x86_64-linux-gnu/nemo/extensions-3.0/libbrindlevault-nemo.so"},
       {"nemo", std::string("brindle-vault (= ") + BV_VERSION + ")"}},
      {"brindle-vault-caja",
       {"/usr/lib/x86_64-linux-gnu/caja/extensions-2.0/libbrindlevault-caja.so",
        "/usr/share/caja/extensions/libbrindlevault-caja.caja-extension"},
       {"caja", std::string("brindle-vault (= ") + BV_VERSION + ")"}},
      {"brindle-vault-thunar",
       {"/usr/lib/x86_64-linux-gnu/thunarx-3/brindlevault-thunar.so"},
       {"thunar", std::string("brindle-vault (= ") + BV_VERSION + ")"}},
      {"brindle-vault-vaultfs",
       {"/usr/bin/bv-vaultfs", "/usr/share/man/man1/bv-vaultfs.1.gz"},
       // libfuse3-3 on Debian 12, libfuse3-4 on Debian 13.
       {"fuse3", "libfuse3-"}},
  };
  const std::string log = temp_ / "dpkg-deb.log";
  for (const Expected& expected : table) {
    SCOPED_TRACE(expected.package);
    const auto contents = linesOf({"dpkg-deb", "--contents", deb(expected.package)}, log);
    ASSERT_TRUE(contents) << bv::testing::readFile(log);
    for (const std::string& file : expected.files) {
      EXPECT_TRUE(std::any_of(contents->begin(), contents->end(), [&](const std::string& line) {
        return line.size() > file.size() + 1 &&
               line.compare(line.size() - file.size() - 1, std::string::npos, "." + file) == 0;
      })) << file;
    }
    const auto depends = linesOf({"dpkg-deb", "--field", deb(expected.package), "Depends"}, log);
    ASSERT_TRUE(depends && depends->size() == 1);
    for (const std::string& dependency : expected.depends) {
      EXPECT_NE(depends->front().find(dependency), std::string::npos)
          << dependency << " not in: " << depends->front();
    }
  }
}

TEST_F(Debian, LintianFindsNoError) {
  std::vector<std::string> argv = {"lintian", "--fail-on", "error"};
  for (const Package& p : packages_) {
    argv.push_back(p.deb.string());
  }
  const std::string log = temp_ / "lintian.log";
  EXPECT_EQ(runLogged(argv, log), 0) << bv::testing::readFile(log);
}

// Overlays of /usr, /etc and /var in a mount namespace of this process: what
// is installed there goes to upper directories on a tmpfs of its own, and
// the system below stays as it was. `lower(dir)` sees the system below.
class ThrowawayRoot {
 public:
  static constexpr const char* kDirs[] = {"usr", "etc", "var"};

  // Empty on success, else what failed.
  std::string make(const fs::path& layers) {
    layers_ = layers;
    if (unshare(CLONE_NEWNS) != 0) {
      return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making / private: ") + std::strerror(errno);
    }
    // The machine's own Brindle Vault volumes (a user's, or what another
    // run left) leave this namespace only: the installed programs see the
    // volumes the test mounts and no other.
    for (const bv::MountEntry& entry : bv::vaultfs::readMountInfo()) {
      if (entry.source == "brindleVault" || entry.typeName == "fuse.bv-vaultfs") {
        umount2(entry.mountPoint.c_str(), MNT_DETACH);
      }
    }
    fs::create_directories(layers);
    if (mount("bv-packages", layers.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      return std::string("tmpfs: ") + std::strerror(errno);
    }
    for (const char* dir : kDirs) {
      // Opened before the overlay hides it.
      lower_[dir] = open((std::string("/") + dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      fs::create_directories(layers / dir / "upper");
      fs::create_directories(layers / dir / "work");
      const std::string options = std::string("lowerdir=/") + dir +
                                  ",upperdir=" + (layers / dir / "upper").string() +
                                  ",workdir=" + (layers / dir / "work").string();
      if (lower_[dir] < 0 ||
          mount("overlay", (std::string("/") + dir).c_str(), "overlay", 0, options.c_str()) != 0) {
        return std::string("overlay on /") + dir + ": " + std::strerror(errno);
      }
      mounted_.push_back(std::string("/") + dir);
    }
    return "";
  }
  ~ThrowawayRoot() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
      umount2(it->c_str(), MNT_DETACH);
    }
    if (!layers_.empty()) {
      umount2(layers_.c_str(), MNT_DETACH);
    }
    for (const auto& [dir, fd] : lower_) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }

  // True when `path` (absolute, below one of the overlaid directories)
  // exists in the system below.
  bool existsBelow(const std::string& path) const {
    const std::string top = path.substr(1, path.find('/', 1) - 1);
    const auto fd = lower_.find(top);
    if (fd == lower_.end()) {
      return true;
    }
    const std::string rest = path.size() > top.size() + 2 ? path.substr(top.size() + 2) : ".";
    struct stat st {};
    return fstatat(fd->second, rest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // True when `path` is a folder in the system below that holds nothing but
  // such folders.
  bool isEmptyFolderBelow(const std::string& path) const {
    const std::string top = path.substr(1, path.find('/', 1) - 1);
    const auto fd = lower_.find(top);
    if (fd == lower_.end() || path.size() <= top.size() + 2) {
      return false;
    }
    const int dirFd = openat(fd->second, path.substr(top.size() + 2).c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
      return false;
    }
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
      close(dirFd);
      return false;
    }
    bool empty = true;
    while (const dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
          !isEmptyFolderBelow(path + "/" + entry->d_name)) {
        empty = false;
      }
    }
    closedir(dir);
    return empty;
  }

  // What the upper directories hold that the system below did not: new
  // entries (created, not removed again), and removals of what was there
  // ("removed " + path), outside the package manager's own records.
  std::vector<std::string> changes() const {
    static const char* const kRecords[] = {"/var/lib/dpkg/", "/var/lib/apt/", "/var/log/",
                                           "/var/cache/", "/etc/ld.so.cache"};
    std::vector<std::string> found;
    for (const char* dir : kDirs) {
      const fs::path upper = layers_ / dir / "upper";
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(upper, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path =
            std::string("/") + dir + "/" + fs::relative(it->path(), upper).string();
        if (std::any_of(std::begin(kRecords), std::end(kRecords),
                        [&](const char* r) { return (path + "/").rfind(r, 0) == 0; })) {
          continue;
        }
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0) {
          continue;
        }
        if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0)) {
          // An overlay whiteout. An empty folder below that no package owns
          // (the file-manager tests make the extension folders Nemo's and
          // Caja's packages do not) was taken over by the package that
          // installed into it, and its purge rightly removes it.
          if (!(isEmptyFolderBelow(path) && !linesOf({"dpkg-query", "--search", path},
                                                     (layers_ / "dpkg-query.log").string()))) {
            found.push_back("removed " + path);
          }
        } else if (!existsBelow(path)) {
          found.push_back(path);
        }
      }
    }
    return found;
  }

 private:
  fs::path layers_;
  std::map<std::string, int> lower_;
  std::vector<std::string> mounted_;
};

// Makes `path` a directory of `user`'s, mode 0700.
void giveTo(const fs::path& path, const OrdinaryUser& user) {
  fs::create_directories(path);
  ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), 0700), 0) << path;
}

// Each file manager as a user's desktop starts it, with the class of its
// window and the option of bv-finder demo that opens it.
struct InstalledFileManager {
  const char* name;
  const char* package;  // its Debian package
  // The command that opens a window on a folder (which follows it).
  std::vector<std::string> open;
  const char* windowClass;
  const char* demoOption;
  // Thunar has no emblems for extensions: there the scene pins from the
  // menu instead.
  bool drawsBadges;
};
const std::vector<InstalledFileManager>& installedFileManagers() {
  static const std::vector<InstalledFileManager> table = {
      {"Dolphin", "dolphin", {"dolphin", "--new-window"}, "dolphin", "--dolphin", true},
      {"Nautilus", "nautilus", {"nautilus", "--new-window"}, "nautilus", "--nautilus", true},
      {"Nemo", "nemo", {"nemo"}, "nemo", "--nemo", true},
      // Kept off the desktop, which it would draw otherwise.
      {"Caja", "caja", {"caja", "--no-desktop"}, "caja", "--caja", true},
      {"Thunar", "thunar", {"thunar"}, "thunar", "--thunar", false},
  };
  return table;
}

// The installed version of `package` ("48.3-1"), "" when it is not.
std::string installedVersion(const std::string& package, const std::string& log) {
  const auto lines = linesOf({"dpkg-query", "--show", "--showformat=${Version}", package}, log);
  return lines && !lines->empty() ? lines->front() : "";
}

// How `fm` draws emblems over its white view: GNOME Files 44 and later dim
// them to 55%, the others draw them as they are.
double emblemOpacity(const InstalledFileManager& fm, const std::string& log) {
  return std::string(fm.package) == "nautilus" &&
                 std::atoi(installedVersion("nautilus", log).c_str()) >= 44
             ? 0.55
             : 1.0;
}

// The badge patches of a screenshot drawn at `opacity`; none when it is
// unreadable.
std::vector<Blob> blobsIn(const std::string& path, double opacity) {
  const QImage image = QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB32);
  if (image.isNull()) {
    return {};
  }
  return bv::testing::findBlobs(
      image.width(), image.height(),
      [&](int x, int y) {
        const QRgb p = image.pixel(x, y);
        return bv::testing::Rgb{qRed(p), qGreen(p), qBlue(p)};
      },
      12, opacity);
}

// A GTK-family file manager as a user's desktop runs it: `prefix` runs it
// as the user in a session bus of the system's configuration, and it loads
// what is installed where it looks. On an X server of its own.
class UserFileManager {
 public:
  explicit UserFileManager(const fs::path& work)
      : x_((work / "xvfb.log").string()), log_((work / "fm.log").string()) {}
  ~UserFileManager() { stop(); }
  UserFileManager(const UserFileManager&) = delete;
  UserFileManager& operator=(const UserFileManager&) = delete;

  // Empty on success, else why not.
  std::string start(std::vector<std::string> argv,
                    std::map<std::string, std::string> env,
                    const std::string& windowClass,
                    int width,
                    int height) {
    windowClass_ = windowClass;
    env["DISPLAY"] = x_.start(width, height);
    if (env["DISPLAY"].empty()) {
      return "Xvfb did not start";
    }
    fm_ = std::make_unique<bv::testing::Child>(
        std::move(argv), env,
        std::vector<std::string>{"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}, log_);
    if (!fm_->ok()) {
      return "it did not start";
    }
    if (!x_.fitWindow(windowClass, width, height, [this] { return running(); })) {
      return "no window; its log:\n" + bv::testing::readFile(log_);
    }
    return "";
  }
  bool running() { return fm_ != nullptr && fm_->running(); }
  // Ends the file manager itself (SIGTERM to the process of its window),
  // after which dbus-run-session ends its bus and the bus the service; waits
  // at most `timeout` for all of it.
  bool quit(std::chrono::seconds timeout = 30s) {
    std::string window;
    x_.run({"xdotool", "search", "--onlyvisible", "--class", windowClass_}, &window);
    std::string pid;
    x_.run({"xdotool", "getwindowpid", window.substr(0, window.find('\n'))}, &pid);
    if (std::atoi(pid.c_str()) <= 0 || kill(std::atoi(pid.c_str()), SIGTERM) != 0) {
      return false;
    }
    return fm_->wait(timeout) >= 0;
  }
  void stop() {
    fm_.reset();
    x_.stop();
  }
  const bv::testing::XServer& x() const { return x_; }
  const std::string& log() const { return log_; }

 private:
  bv::testing::XServer x_;
  const std::string log_;
  std::string windowClass_;
  std::unique_ptr<bv::testing::Child> fm_;
};

// apt install ./build/packages/*.deb into a throwaway root; as an ordinary
// user, a session of the system's session bus configuration, each real file
// manager on a bv-vaultfs volume that the user mounted: the badges show with
// no plugin path and no service started by hand, and a pin through the
// installed bv-finder turns the pinned file's badge green (Thunar, which
// shows no badges of extensions: its menu's Pin pins the file). Then a
// purge removes everything the packages installed.
TEST_F(Debian, AnOrdinaryUsersFileManagersShowTheBadgesOnceInstalledAndPurgeLeavesNothing) {
  BV_REQUIRE_ROOT();
  if (const std::string why = HeadlessDolphin::missingTools(); !why.empty()) {
    if (bv::testing::runningInCI()) {
      FAIL() << "CI runs the package install test, but " << why;
    }
    GTEST_SKIP() << why;
  }
  const std::optional<OrdinaryUser> user = bv::testing::ordinaryUser();
  ASSERT_TRUE(user) << "no ordinary user could be made";
  bv::testing::FuseOpenToUsers fuseForUsers;
  ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);

  ThrowawayRoot root;
  ASSERT_EQ(root.make(temp_ / "layers"), "");

  // The README's install command, run as root in the throwaway root.
  const std::string aptLog = temp_ / "apt.log";
  std::vector<std::string> install = {"apt-get", "install", "--yes"};
  for (const Package& p : packages_) {
    install.push_back(p.deb.string());
  }
  const std::map<std::string, std::string> aptEnv = {{"DEBIAN_FRONTEND", "noninteractive"}};
  ASSERT_EQ(runLogged(install, aptLog, aptEnv), 0) << bv::testing::readFile(aptLog);
  std::set<std::string> installed;  // what the packages put there that was not there before
  for (const char* name : kPackageNames) {
    const auto files = linesOf({"dpkg", "--listfiles", name}, aptLog);
    ASSERT_TRUE(files) << name << " is not installed: " << bv::testing::readFile(aptLog);
    for (const std::string& file : *files) {
      if (file.rfind("/", 0) == 0 && !root.existsBelow(file)) {
        installed.insert(file);
      }
    }
  }
  ASSERT_TRUE(installed.count("/usr/bin/bv-finderd") == 1);

  // As on a user's machine, the tree the packages were built in is not
  // there (the programs hold its paths).
  const fs::path buildTree = fs::path(BV_PACKAGES_DIR).parent_path() / "package-build";
  if (fs::exists(buildTree)) {
    ASSERT_EQ(mount("bv-no-build-tree", buildTree.c_str(), "tmpfs", MS_RDONLY, "size=4k"), 0)
        << std::strerror(errno);
  }

  // The user's home, runtime directory and volume.
  const fs::path home = temp_ / "home";
  const fs::path runtime = temp_ / "run";
  const fs::path backing = temp_ / "backing";
  const fs::path volume = temp_ / "volume";
  for (const fs::path& dir : {home, runtime, backing, volume}) {
    giveTo(dir, *user);
  }
  // A folder of the volume per file manager, each with a pinned file and
  // one to pin.
  const std::vector<std::string> names = {"1-pinned.txt", "2-to-pin.txt"};
  for (const InstalledFileManager& fm : installedFileManagers()) {
    giveTo(backing / fm.windowClass, *user);
    for (const std::string& name : names) {
      const fs::path file = backing / fm.windowClass / name;
      std::ofstream(file) << name;
      ASSERT_EQ(chown(file.c_str(), user->uid, user->gid), 0);
    }
  }
  const std::map<std::string, std::string> userEnv = {
      {"HOME", home.string()},
      {"USER", user->name},
      {"LOGNAME", user->name},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
  };
  auto asUser = [&](std::vector<std::string> argv) {
    std::vector<std::string> words = user->runAs();
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
  };
  const std::string userLog = temp_ / "user.log";
  // The installed filesystem, mounted by the user through fusermount3; it
  // detaches once mounted.
  ASSERT_EQ(runLogged(asUser({"/usr/bin/bv-vaultfs", backing.string(), volume.string(),
                              "--delay-ms", "200"}),
                      userLog, userEnv),
            0)
      << bv::testing::readFile(userLog);
  struct Unmount {
    std::function<void()> run;
    ~Unmount() { run(); }
  } unmount{[&] {
    if (runLogged(asUser({"fusermount3", "-u", volume.string()}), userLog, userEnv) != 0) {
      runLogged(asUser({"fusermount3", "-u", "-z", volume.string()}), userLog, userEnv);
    }
  }};
  for (const InstalledFileManager& fm : installedFileManagers()) {
    ASSERT_EQ(runLogged(asUser({"setfattr", "-n", "user.bv.isPinned", "-v", "pinned",
                                (volume / fm.windowClass / names[0]).string()}),
                        userLog, userEnv),
              0)
        << bv::testing::readFile(userLog);
  }

  for (const InstalledFileManager& fm : installedFileManagers()) {
    SCOPED_TRACE(fm.name);
    if (installedVersion(fm.package, userLog).empty()) {
      if (bv::testing::runningInCI()) {
        ADD_FAILURE() << "CI runs the package install test with every file manager, but "
                      << fm.package << " is not installed";
      }
      std::cerr << fm.name << " is not installed: not tried\n";
      continue;
    }
    const fs::path folder = volume / fm.windowClass;
    const std::string shots =
        std::string(BV_PACKAGE_SCREENSHOT_DIR) + "/packages-" + fm.windowClass + "-";
    const fs::path work = temp_ / (std::string("window-") + fm.windowClass);
    fs::create_directories(work);
    // The file manager as the user, in a session bus of the system's
    // configuration, with nothing of the build tree and no plugin path.
    std::vector<std::string> argv = asUser({"dbus-run-session", "--"});
    argv.insert(argv.end(), fm.open.begin(), fm.open.end());
    argv.push_back(folder.string());
    std::map<std::string, std::string> env = userEnv;
    // Xvfb has no GL, where GTK 4's GL renderer leaves the view at
    // "Loading…"; a desktop's display has it.
    env["GSK_RENDERER"] = "cairo";
    std::unique_ptr<HeadlessDolphin> dolphin;
    std::unique_ptr<UserFileManager> gtk;
    std::function<std::vector<Blob>(const std::string&)> shoot;
    std::function<bool()> running;
    std::function<std::string()> log;
    if (std::string(fm.package) == "dolphin") {
      DolphinLaunch launch;
      launch.prefix = asUser({"dbus-run-session", "--"});
      launch.environment = userEnv;
      launch.pluginPath = std::nullopt;
      dolphin = std::make_unique<HeadlessDolphin>(work, launch);
      ASSERT_EQ(dolphin->start(folder.string(), 1024, 640), "")
          << bv::testing::readFile(dolphin->logPath("dolphin"));
      shoot = [&](const std::string& path) {
        const QImage shot = dolphin->screenshot(path);
        return shot.isNull() ? std::vector<Blob>{} : bv::dolphin::testing::findBlobs(shot);
      };
      running = [&] { return dolphin->running(); };
      log = [&] { return bv::testing::readFile(dolphin->logPath("dolphin")); };
    } else {
      gtk = std::make_unique<UserFileManager>(work);
      ASSERT_EQ(gtk->start(argv, env, fm.windowClass, 1024, 640), "");
      const double opacity = emblemOpacity(fm, userLog);
      shoot = [&, opacity](const std::string& path) {
        return gtk->x().screenshot(path) ? blobsIn(path, opacity) : std::vector<Blob>{};
      };
      running = [&] { return gtk->running(); };
      log = [&] { return bv::testing::readFile(gtk->log()); };
    }
    const std::string toPin = (folder / names[1]).string();
    if (fm.drawsBadges) {
      // Before: green on the first file, no coloured badge on the second.
      Blob first{};
      auto before = [&](const std::vector<Blob>& blobs) {
        if (blobs.size() != 1 || blobs[0].colour != Colour::kGreen) {
          return false;
        }
        first = blobs[0];
        return true;
      };
      const std::vector<Blob> one =
          bv::testing::shootUntil([&] { return shoot(shots + "1.png"); }, before, running);
      ASSERT_TRUE(before(one)) << describe(one) << "\n" << fm.name << "'s log:\n" << log();

      // Pin the second through the installed bv-finder, as the user.
      ASSERT_EQ(runLogged(asUser({"/usr/bin/bv-finder", "pin", toPin}), userLog, userEnv), 0)
          << bv::testing::readFile(userLog);

      // After: both green, side by side in the row.
      auto after = [&](const std::vector<Blob>& blobs) {
        return blobs.size() == 2 && blobs[0].colour == Colour::kGreen &&
               blobs[1].colour == Colour::kGreen && std::abs(blobs[0].x - first.x) <= 2 &&
               std::abs(blobs[1].y - first.y) <= 2 && blobs[1].x - blobs[0].x > 16;
      };
      const std::vector<Blob> two =
          bv::testing::shootUntil([&] { return shoot(shots + "2.png"); }, after, running);
      EXPECT_TRUE(after(two)) << describe(two);
    } else {
      // Select the file to pin only (the pinned one's menu offers no Pin),
      // open its context menu and the "Brindle Vault" submenu from the
      // keyboard (it sits just above the last item, Properties...; its
      // submenu opens on Pin) and pick Pin. Keys the window takes before
      // it has listed the folder open the folder's menu instead, which has
      // no such submenu: then the menus are closed and the keys sent again.
      const bv::testing::XServer& x = gtk->x();
      auto press = [&](const std::vector<std::string>& keys) {
        std::vector<std::string> words = {"xdotool", "key", "--delay", "150"};
        words.insert(words.end(), keys.begin(), keys.end());
        return x.run(words, nullptr) == 0;
      };
      auto menusOpen = [&](int count) {
        return bv::testing::pollUntil(
            [&] {
              const int windows = x.visibleWindows(fm.windowClass);
              return count == 0 ? windows == 1 : windows >= 1 + count;
            },
            10s);
      };
      bool submenuOpen = false;
      for (int attempt = 0; attempt < 5 && !submenuOpen; ++attempt) {
        if (x.visibleWindows(fm.windowClass) > 1) {
          press({"Escape", "Escape", "Escape"});
          menusOpen(0);
        }
        // Home selects the first file, End the last: the one to pin.
        ASSERT_TRUE(press({"End", "shift+F10"}));
        ASSERT_TRUE(menusOpen(1)) << "no context menu; its log:\n" << log();
        x.screenshot(shots + "1-menu.png");
        press({"End", "Up", "Right"});
        submenuOpen = menusOpen(2);
      }
      ASSERT_TRUE(submenuOpen) << "no submenu; its log:\n" << log();
      x.screenshot(shots + "2-submenu.png");
      press({"Return"});
      std::string status;
      auto pinned = [&] {
        const auto value = linesOf(asUser({"getfattr", "--absolute-names", "--only-values", "-n",
                                           "user.bv.isPinned", toPin}),
                                   userLog);
        status = value && !value->empty() ? value->front() : "";
        return status == "pinned";
      };
      EXPECT_TRUE(bv::testing::pollUntil(pinned, 30s))
          << "its status: \"" << status << "\"\n"
          << bv::testing::readFile(userLog) << "\nits log:\n"
          << log();
    }
    // Ending the file manager ends its session bus, and the bus the service.
    EXPECT_TRUE(dolphin != nullptr ? dolphin->quit() : gtk->quit()) << log();
  }
  unmount.run();
  unmount.run = [] {};

  // The installed bv-finder speaks the user's language from the installed
  // catalogues (the packages were built without tests: their programs know
  // no build tree).
  {
    std::map<std::string, std::string> germanEnv = userEnv;
    germanEnv["LANG"] = bv::testing::languageLocale();
    germanEnv["LANGUAGE"] = "de";
    EXPECT_EQ(runLogged(asUser({"/usr/bin/bv-finder", "watch"}), userLog, germanEnv), 2);
    EXPECT_NE(bv::testing::readFile(userLog).find("bv-finder watch: Geben Sie genau ein DIR an"),
              std::string::npos)
        << bv::testing::readFile(userLog);
  }

  // The installed bv-finder's demo mounts its volumes with the installed
  // bv-vaultfs, pins and unpins, and ends by itself.
  ASSERT_EQ(runLogged(asUser({"/usr/bin/bv-finder", "demo", "--delay-ms", "100"}), userLog, userEnv,
                      120s),
            0)
      << bv::testing::readFile(userLog);

  // With a file manager's window, the installed demo has no build tree to
  // take plugins and bv-finderd from: the file manager loads what the
  // packages installed where it looks, and the demo's bus starts the
  // installed bv-finderd. Each window opens; those of the file managers
  // that draw badges show the demo volumes' (their Music folders start
  // pinned: green).
  for (const InstalledFileManager& fm : installedFileManagers()) {
    SCOPED_TRACE(fm.demoOption);
    if (installedVersion(fm.package, userLog).empty()) {
      continue;
    }
    bv::testing::XServer x(temp_ / (fm.windowClass + std::string("-xvfb.log")));
    const std::string display = x.start(1280, 800);
    ASSERT_NE(display, "") << "Xvfb did not start";
    std::map<std::string, std::string> demoEnv = userEnv;
    demoEnv["DISPLAY"] = display;
    const std::string demoLog = temp_ / (fm.windowClass + std::string("-demo.log"));
    bv::testing::Child demo(
        asUser({"/usr/bin/bv-finder", "demo", fm.demoOption, "--delay-ms", "100"}), demoEnv,
        {"QT_PLUGIN_PATH", "SUDO_USER", "KDESU_USER"}, demoLog);
    ASSERT_TRUE(demo.ok());
    EXPECT_TRUE(x.fitWindow(fm.windowClass, 1280, 800, [&] { return demo.running(); }))
        << "no window; the demo's log:\n"
        << bv::testing::readFile(demoLog);
    if (fm.drawsBadges) {
      const std::string shot =
          std::string(BV_PACKAGE_SCREENSHOT_DIR) + "/packages-" + fm.windowClass + "-demo.png";
      const double opacity = emblemOpacity(fm, userLog);
      std::vector<Blob> blobs;
      auto green = [&] {
        return std::any_of(blobs.begin(), blobs.end(),
                           [](const Blob& b) { return b.colour == Colour::kGreen; });
      };
      const auto deadline = std::chrono::steady_clock::now() + 90s;
      while (!green() && demo.running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        blobs = x.screenshot(shot) ? blobsIn(shot, opacity) : std::vector<Blob>{};
      }
      EXPECT_TRUE(green()) << describe(blobs) << "\nthe demo's log:\n"
                           << bv::testing::readFile(demoLog);
    }
    // SIGTERM ends the demo as Ctrl-C does: the window, its bus and the
    // service, then the volumes.
    demo.stop(60s);
  }

  // Removing the packages removes everything they installed.
  const std::vector<std::string> purge = {"apt-get",
                                          "purge",
                                          "--yes",
                                          "brindle-vault",
                                          "brindle-vault-dolphin",
                                          "brindle-vault-nautilus",
                                          "brindle-vault-nemo",
                                          "brindle-vault-caja",
                                          "brindle-vault-thunar",
                                          "brindle-vault-vaultfs"};
  ASSERT_EQ(runLogged(purge, aptLog, aptEnv), 0) << bv::testing::readFile(aptLog);
  for (const std::string& file : installed) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file << " is left after the purge";
  }
  EXPECT_EQ(root.changes(), std::vector<std::string>{});
  for (const char* name : kPackageNames) {
    EXPECT_FALSE(linesOf({"dpkg", "--listfiles", name}, aptLog)) << name << " is still known";
  }
}

// The lines that bv-finder doctor prints for a package's missing file, run
// as printed (sh -c, in the source folder where the README has the .deb
// files built) in a throwaway root where the packages are installed as the
// README installs them, mend what they name: doctor then says the check is
// fine. Doctor and the lines run as root: the throwaway root is root's
// alone, and a `sudo` that runs its arguments stands in for sudo where the
// system has none.
TEST_F(Debian, EachPackageFixLineOfDoctorRunAsPrintedMendsIt) {
  BV_REQUIRE_ROOT();
  ThrowawayRoot root;
  ASSERT_EQ(root.make(temp_ / "layers"), "");
  const std::string aptLog = temp_ / "apt.log";
  const std::map<std::string, std::string> aptEnv = {{"DEBIAN_FRONTEND", "noninteractive"}};
  std::vector<std::string> install = {"apt-get", "install", "--yes"};
  for (const Package& p : packages_) {
    install.push_back(p.deb.string());
  }
  ASSERT_EQ(runLogged(install, aptLog, aptEnv), 0) << bv::testing::readFile(aptLog);

  const fs::path shims = temp_ / "shims";
  fs::create_directories(shims);
  if (!fs::exists("/usr/bin/sudo")) {
    std::ofstream(shims / "sudo") << "#!/bin/sh\nexec \"$@\"\n";
    fs::permissions(shims / "sudo", fs::perms::owner_all);
  }
  const fs::path home = temp_ / "home";
  const fs::path runtime = temp_ / "run";
  fs::create_directories(home);
  fs::create_directories(runtime);
  ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
  const std::map<std::string, std::string> env = {
      {"HOME", home.string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"DEBIAN_FRONTEND", "noninteractive"},
      {"PATH", shims.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
  };
  const std::string source = fs::path(BV_PACKAGES_DIR).parent_path().parent_path().string();
  const std::string log = temp_ / "doctor.log";
  // The installed doctor's text, in a session bus of the system's own
  // configuration.
  const auto doctor = [&] {
    const std::string out = temp_ / "doctor.out";
    fs::remove(out);
    run({"dbus-run-session", "--", "/usr/bin/bv-finder", "doctor"}, out, env, 120s);
    const std::string text = bv::testing::readFile(out);
    std::ofstream(log, std::ios::app) << text;
    return text;
  };
  // The fix printed under the failed check whose line holds `what`.
  const auto fixOf = [](const std::string& text, const std::string& what) {
    const size_t line = text.find("FAIL  ");
    for (size_t at = line; at != std::string::npos; at = text.find("FAIL  ", at + 1)) {
      const size_t end = text.find('\n', at);
      if (text.substr(at, end - at).find(what) == std::string::npos) {
        continue;
      }
      constexpr std::string_view kFix = "      fix: ";
      if (text.compare(end + 1, kFix.size(), kFix) == 0) {
        const size_t fixEnd = text.find('\n', end + 1);
        return text.substr(end + 1 + kFix.size(), fixEnd - end - 1 - kFix.size());
      }
    }
    return std::string();
  };
  const std::string plugins = BV_QT_PLUGIN_DIR "/" BV_KF_SUBDIR;
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::string failed;  // in the failed check's line
    std::string fine;    // in the check's line once mended
  };
  const Case cases[] = {
      {"the service's activation file missing",
       [] { fs::remove("/usr/share/dbus-1/services/kesto.BrindleVault.FinderSync.service"); },
       "bv-finderd: the session bus cannot start it", "bv-finderd: answers, version"},
      {"the Dolphin plugin missing",
       [&] { fs::remove(plugins + "/kfileitemaction/brindlevault_fileitemaction.so"); },
       "Dolphin: integration not installed", "Dolphin: integration installed"},
      {"the Nautilus extension missing",
       [] {
         fs::remove("/usr/lib/x86_64-linux-gnu/nautilus/extensions-4/libbrindlevault-nautilus.so");
       },
       "Nautilus: integration not installed", "Nautilus: integration installed"},
      {"no volume, and no bv-vaultfs",
       [&] {
         // Other programs' volumes are no part of this root: detached in
         // its mount namespace only (private, so nothing propagates).
         std::istringstream table(bv::testing::readFile("/proc/self/mountinfo"));
         for (std::string line; std::getline(table, line);) {
           std::istringstream fields(line);
           std::string field;
           std::string mountPoint;
           for (int i = 0; i < 5 && fields >> field; ++i) {
             mountPoint = field;
           }
           if (line.find(" - fuse.bv-vaultfs ") != std::string::npos) {
             umount2(mountPoint.c_str(), MNT_DETACH);
           }
         }
         ASSERT_EQ(
             runLogged({"apt-get", "remove", "--yes", "brindle-vault-vaultfs"}, aptLog, aptEnv), 0)
             << bv::testing::readFile(aptLog);
       },
       "volumes: no Brindle Vault volume is mounted", "volumes: 1 Brindle Vault volume mounted"},
  };
  // The volume the no-volume line mounts, on every way out.
  struct Unmount {
    std::string volume;
    ~Unmount() { umount2(volume.c_str(), MNT_DETACH); }
  } unmountOwn{(home / "BrindleVault").string()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    const std::string fix = fixOf(doctor(), c.failed);
    ASSERT_NE(fix, "") << bv::testing::readFile(log);
    const std::string fixLog = temp_ / "fix.log";
    EXPECT_EQ(runLogged({"env", "-C", source, "sh", "-c", fix}, fixLog, env), 0)
        << bv::testing::readFile(fixLog);
    const std::string after = doctor();
    EXPECT_NE(after.find("ok    " + c.fine), std::string::npos) << "fix: " << fix << "\n" << after;
  }
}

}  // namespace
}  // namespace bv::packages::testing
