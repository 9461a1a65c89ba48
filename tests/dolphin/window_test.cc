// The real Dolphin in a real window: an X server of its own (Xvfb), a
// private session bus that starts the bv-finderd of this build, and the
// plugins of this build on QT_PLUGIN_PATH. Dolphin opens a directory of a
// bv-vaultfs volume holding a pinned, an in-progress and two unpinned
// files; screenshots show the badge colours on the icons in name order,
// and after the test pins the last file through the service, its badge
// turns green.
//
// The screenshots are kept in the build directory (dolphin-window-*.png).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/finderd_service.h"
#include "tests/support/temp_dir.h"
#include "vaultfs/mount/vault_mount.h"
#include "vaultfs/testing/vault_mount_gtest.h"

extern char** environ;

namespace bv::dolphin::testing {
namespace {

using namespace std::chrono_literals;
using bv::testing::FinderdClient;
using bv::testing::FinderdSession;
using bv::testing::getAttr;
using bv::testing::setAttr;
using bv::testing::TempDir;
using vaultfs::VaultMount;

constexpr char kStatus[] = "user.bv.isPinned";

// The badge colours (status/pinning_states.cc).
enum class Colour { kGreen, kYellow, kRed };
struct Target {
  Colour colour;
  int r, g, b;
};
constexpr Target kTargets[] = {
    {Colour::kGreen, 46, 209, 87},
    {Colour::kYellow, 255, 204, 0},
    {Colour::kRed, 255, 59, 48},
};

const char* nameOf(Colour colour) {
  switch (colour) {
    case Colour::kGreen:
      return "green";
    case Colour::kYellow:
      return "yellow";
    case Colour::kRed:
      return "red";
  }
  return "?";
}

// A connected patch of one badge colour in a screenshot.
struct Blob {
  Colour colour;
  int pixels = 0;
  double x = 0;  // centre
  double y = 0;
};

// Every patch of at least `minPixels` pixels of a badge colour.
std::vector<Blob> findBlobs(const QImage& shot, int minPixels = 12) {
  const QImage image = shot.convertToFormat(QImage::Format_RGB32);
  const int w = image.width();
  const int h = image.height();
  std::vector<int> label(static_cast<size_t>(w) * h, -1);
  auto classify = [&](int x, int y) -> int {
    const QRgb p = image.pixel(x, y);
    for (size_t i = 0; i < std::size(kTargets); ++i) {
      const Target& t = kTargets[i];
      if (std::abs(qRed(p) - t.r) <= 20 && std::abs(qGreen(p) - t.g) <= 20 &&
          std::abs(qBlue(p) - t.b) <= 20) {
        return static_cast<int>(i);
      }
    }
    return -1;
  };
  std::vector<Blob> blobs;
  for (int y0 = 0; y0 < h; ++y0) {
    for (int x0 = 0; x0 < w; ++x0) {
      const int kind = classify(x0, y0);
      if (kind < 0 || label[static_cast<size_t>(y0) * w + x0] >= 0) {
        continue;
      }
      Blob blob{kTargets[kind].colour};
      std::deque<std::pair<int, int>> todo{{x0, y0}};
      label[static_cast<size_t>(y0) * w + x0] = kind;
      while (!todo.empty()) {
        const auto [x, y] = todo.front();
        todo.pop_front();
        ++blob.pixels;
        blob.x += x;
        blob.y += y;
        for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
          const int nx = x + dx;
          const int ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) {
            continue;
          }
          int& l = label[static_cast<size_t>(ny) * w + nx];
          if (l < 0 && classify(nx, ny) == kind) {
            l = kind;
            todo.emplace_back(nx, ny);
          }
        }
      }
      if (blob.pixels >= minPixels) {
        blob.x /= blob.pixels;
        blob.y /= blob.pixels;
        blobs.push_back(blob);
      }
    }
  }
  std::sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.x < b.x; });
  return blobs;
}

std::string describe(const std::vector<Blob>& blobs) {
  std::string text;
  for (const Blob& blob : blobs) {
    text += std::string(nameOf(blob.colour)) + " at (" + std::to_string(int(blob.x)) + ", " +
            std::to_string(int(blob.y)) + ") " + std::to_string(blob.pixels) + " px; ";
  }
  return text.empty() ? "no badge colour anywhere" : text;
}

// The directory of `program` on PATH, or "".
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// A child process with an environment of its own; ended with SIGTERM (then
// SIGKILL) when it goes.
class Child {
 public:
  Child(std::vector<std::string> argv,
        const std::map<std::string, std::string>& setEnv,
        const std::vector<std::string>& unsetEnv,
        const std::string& logPath,
        int keepFd = -1) {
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
    (void)keepFd;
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
    if (pid_ <= 0) {
      return false;
    }
    return waitpid(pid_, nullptr, WNOHANG) == 0;
  }
  void stop() {
    if (pid_ <= 0) {
      return;
    }
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a command to its end; its exit status, -1 when it could not start.
int run(const std::vector<std::string>& argv, const std::string& display, std::string* out) {
  std::string command;
  for (const std::string& a : argv) {
    command += "'" + a + "' ";
  }
  command = "DISPLAY=" + display + " " + command + " 2>/dev/null";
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

// Why this machine cannot run Dolphin headless, or "" when it can.
std::string missingTools() {
  for (const char* tool : {"dolphin", "Xvfb", "import", "xdotool"}) {
    if (!onPath(tool)) {
      return std::string(tool) + " is not installed (scripts/install-deps --dolphin installs it)";
    }
  }
  return "";
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = missingTools(); !why.empty()) {
      if (bv::testing::runningInCI()) {
        FAIL() << "CI runs the Dolphin window test, but " << why;
      }
      GTEST_SKIP() << why;
    }
    BV_REQUIRE_VAULTFS();
  }

  // An X server of its own; its display name ("" when it did not start).
  std::string startX() {
    int fds[2];
    if (pipe(fds) != 0) {
      return "";
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    x_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                 "1024x640x24", "-nolisten", "tcp"},
        std::map<std::string, std::string>{}, std::vector<std::string>{}, log("xvfb"));
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
      number += c;
    }
    close(fds[0]);
    return number.empty() ? "" : ":" + number;
  }

  std::string log(const std::string& what) const { return temp_ / (what + ".log"); }

  // Takes a screenshot of the whole screen into `path`; the image, null
  // when it failed.
  QImage screenshot(const std::string& path) {
    if (run({"import", "-window", "root", path}, display_, nullptr) != 0) {
      return QImage();
    }
    return QImage(QString::fromStdString(path));
  }

  // Waits for Dolphin's window and makes it fill the screen (there is no
  // window manager to place it), so that the files sit in one row.
  bool fitWindow() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string window;
    while (window.empty() && std::chrono::steady_clock::now() < deadline && dolphin_->running()) {
      run({"xdotool", "search", "--onlyvisible", "--class", "dolphin"}, display_, &window);
      if (window.empty()) {
        std::this_thread::sleep_for(100ms);
      }
    }
    window = window.substr(0, window.find('\n'));
    return !window.empty() &&
           run({"xdotool", "windowmove", window, "0", "0", "windowsize", window, "1024", "640"},
               display_, nullptr) == 0;
  }

  // Takes screenshots until `good` holds for one (at most `timeout`: a
  // guard, not a measure); keeps the last as `name` in the build directory.
  std::vector<Blob> shootUntil(const std::string& name,
                               const std::function<bool(const std::vector<Blob>&)>& good,
                               std::chrono::seconds timeout = 90s) {
    const std::string path = std::string(BV_DOLPHIN_SCREENSHOT_DIR) + "/" + name;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<Blob> blobs;
    while (std::chrono::steady_clock::now() < deadline) {
      const QImage shot = screenshot(path);
      blobs = shot.isNull() ? std::vector<Blob>{} : findBlobs(shot);
      if (good(blobs) || !dolphin_->running()) {
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
    return blobs;
  }

  TempDir temp_;
  std::unique_ptr<Child> x_;
  std::unique_ptr<Child> dolphin_;
  std::string display_;
};

// The badges in name order: one colour per file, nullopt for a file
// without a coloured badge. Files sit left to right in Dolphin's icon view
// at a fixed pitch, so the blobs of one row at that pitch name them.
using Row = std::vector<std::optional<Colour>>;

// Reads `count` icons' badges from `blobs`, given the x of the first file's
// badge and the pitch; nullopt when a blob lies off every icon.
std::optional<Row> rowOf(const std::vector<Blob>& blobs, double firstX, double pitch, int count) {
  Row row(count);
  for (const Blob& blob : blobs) {
    const double at = (blob.x - firstX) / pitch;
    const int index = static_cast<int>(std::lround(at));
    if (index < 0 || index >= count || std::abs(at - index) > 0.15) {
      return std::nullopt;
    }
    row[index] = blob.colour;
  }
  return row;
}

TEST_F(Window, ShowsTheBadgesWhereTheItemsAreAndFollowsAPin) {
  vaultfs::VaultMountOptions options;
  options.delay = 200ms;
  VaultMount volume(options);
  ASSERT_EQ(volume.mount(), "");
  const std::vector<std::string> names = {"1-pinned.txt", "2-in-progress.txt", "3-unpinned.txt",
                                          "4-to-pin.txt"};
  for (const std::string& name : names) {
    std::ofstream(volume.path(name)) << name;
  }
  ASSERT_TRUE(setAttr(volume.path(names[0]), kStatus, "pinned"));
  // The second stays in progress for the whole test; later changes are
  // quick again.
  ASSERT_EQ(volume.control("delay-ms 600000"), "ok");
  ASSERT_TRUE(setAttr(volume.path(names[1]), kStatus, "pinned"));
  ASSERT_EQ(volume.control("delay-ms 200"), "ok");

  FinderdSession session(BV_FINDERD_SERVICE_DIR);
  ASSERT_TRUE(session.ok());
  display_ = startX();
  ASSERT_FALSE(display_.empty()) << "Xvfb did not start";

  std::filesystem::create_directories(temp_ / "config");
  std::filesystem::create_directories(temp_ / "cache");
  dolphin_ = std::make_unique<Child>(
      std::vector<std::string>{"dolphin", "--new-window", volume.root().string()},
      std::map<std::string, std::string>{
          {"DISPLAY", display_},
          {"QT_QPA_PLATFORM", "xcb"},
          {"QT_PLUGIN_PATH", BV_DOLPHIN_PLUGIN_ROOT},
          {"XDG_CONFIG_HOME", temp_ / "config"},
          {"XDG_CACHE_HOME", temp_ / "cache"},
      },
      // Dolphin refuses to run as root under sudo or kdesu.
      std::vector<std::string>{"SUDO_USER", "KDESU_USER", "SUDO_UID", "SUDO_GID"}, log("dolphin"));
  ASSERT_TRUE(dolphin_->ok());
  ASSERT_TRUE(fitWindow()) << "no Dolphin window; its log: " << log("dolphin");

  // First screenshot: green on the first file, yellow on the second, no
  // coloured badge on the others.
  double firstX = 0;
  double pitch = 0;
  auto firstState = [&](const std::vector<Blob>& blobs) {
    if (blobs.size() != 2 || blobs[0].colour != Colour::kGreen ||
        blobs[1].colour != Colour::kYellow || std::abs(blobs[0].y - blobs[1].y) > 2) {
      return false;
    }
    firstX = blobs[0].x;
    pitch = blobs[1].x - blobs[0].x;
    return pitch > 16;
  };
  const std::vector<Blob> first = shootUntil("dolphin-window-1.png", firstState);
  ASSERT_TRUE(firstState(first)) << describe(first) << "\nDolphin's log: " << log("dolphin");

  // Pin the last file through the service, as the menu would.
  FinderdClient client;
  const std::string toPin = volume.path(names[3]).string();
  std::string pinAction;
  for (const auto& entry : client.menu({toPin})) {
    if (entry.title == "Pin" && entry.enabled) {
      pinAction = entry.action;
    }
  }
  ASSERT_FALSE(pinAction.empty());
  ASSERT_TRUE(client.invoke(pinAction, {toPin}).ok());

  const Row expected = {Colour::kGreen, Colour::kYellow, std::nullopt, Colour::kGreen};
  auto secondState = [&](const std::vector<Blob>& blobs) {
    return rowOf(blobs, firstX, pitch, 4) == std::optional<Row>(expected);
  };
  const std::vector<Blob> second = shootUntil("dolphin-window-2.png", secondState);
  EXPECT_TRUE(secondState(second)) << describe(second);
  EXPECT_EQ(getAttr(toPin, kStatus), "pinned");

  dolphin_.reset();
  x_.reset();
  volume.control("settle");
}

}  // namespace
}  // namespace bv::dolphin::testing
