// bv-finder demo: two fresh volumes of the reference filesystem, the
// extension hosted on them, and pinning commands run through its menu.
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "host/badge_glyphs.h"
#include "host/commands.h"
#include "host/file_manager_window.h"
#include "host/host_environment.h"
#include "host/live_view.h"
#include "platform/i18n.h"
#include "platform/terminal_text.h"
#include "status/pinning_states.h"
#include "vaultfs/mount/vault_mount.h"

namespace bv::host {
namespace {

using namespace std::chrono_literals;
using vaultfs::VaultMount;

// The sample tree of a demo volume; directories end in "/".
constexpr const char* kSampleTree[] = {
    "Documents/",           "Documents/report.pdf",
    "Documents/notes.txt",  "Photos/",
    "Photos/2026/",         "Photos/2026/beach.jpg",
    "Photos/2026/city.jpg", "Music/",
    "Music/song.mp3",       "readme.txt",
};

bool seed(const VaultMount& volume, std::string* error) {
  for (const char* entry : kSampleTree) {
    const std::string relative = entry;
    const std::filesystem::path path = volume.path(relative);
    std::error_code ec;
    if (relative.back() == '/') {
      std::filesystem::create_directories(path, ec);
    } else {
      std::ofstream(path) << "sample content of " << relative << "\n";
    }
    if (ec) {
      *error = path.string() + ": " + ec.message();
      return false;
    }
  }
  return true;
}

// Finds the submenu item titled `title` and performs its action through its
// target, as the file manager does when the user picks it.
bool pickMenuItem(const Menu& menu, const std::string& title) {
  if (menu.items.empty() || !menu.items[0].submenu) {
    return false;
  }
  for (const MenuItem& item : menu.items[0].submenu->items) {
    if (item.title == title && item.enabled) {
      if (auto target = item.target.lock()) {
        return target->performMenuAction(item.action, item);
      }
    }
  }
  return false;
}

}  // namespace

int demoCommand(const CommandLine& line) {
  std::chrono::milliseconds delay = 1500ms;
  if (auto text = line.value("--delay-ms")) {
    char* end = nullptr;
    const long ms = std::strtol(text->c_str(), &end, 10);
    if (text->empty() || *end != '\0' || ms < 0 || ms > 600000) {
      std::fputs(BV_TR("bv-finder demo: --delay-ms takes a number of milliseconds\n"), stderr);
      return 2;
    }
    delay = std::chrono::milliseconds(ms);
  }
  if (const std::string reason = VaultMount::unavailableReason(); !reason.empty()) {
    std::fprintf(stderr,
                 BV_TR("bv-finder demo: the demo mounts volumes with FUSE, which it cannot do "
                       "here: %s\n"),
                 terminalSafe(reason).c_str());
    return 1;
  }
  // With a file manager's window: the one its option names, at most one.
  bool withWindow = false;
  FileManager fileManager = FileManager::kDolphin;
  for (const FileManager candidate : kFileManagers) {
    if (line.has(optionOf(candidate))) {
      if (withWindow) {
        std::fputs(
            BV_TR("bv-finder demo: one of --dolphin, --nautilus, --nemo, --caja, --thunar\n"),
            stderr);
        return 2;
      }
      withWindow = true;
      fileManager = candidate;
    }
  }
  const std::string option = optionOf(fileManager);
  const char* fileManagerName = nameOf(fileManager);
  if (withWindow) {
    if (const std::string reason = FileManagerWindow::unavailableReason(fileManager);
        !reason.empty()) {
      std::fprintf(stderr, BV_TR("bv-finder demo %s: cannot show %s: %s\n"), option.c_str(),
                   fileManagerName, terminalSafe(reason).c_str());
      return 1;
    }
  }
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  const bool color = stdoutWantsColor();
  std::fprintf(stderr, BV_TR("Mounting two demo volumes (one with a pin feed, one without)...\n"));
  vaultfs::VaultMountOptions fedOptions;
  fedOptions.delay = delay;
  vaultfs::VaultMountOptions polledOptions = fedOptions;
  polledOptions.feed = false;
  VaultMount fed(fedOptions);
  VaultMount polled(polledOptions);
  for (VaultMount* volume : {&fed, &polled}) {
    if (std::string error = volume->mount(); !error.empty()) {
      std::fprintf(stderr, BV_TR("bv-finder demo: cannot mount a demo volume: %s\n"),
                   terminalSafe(error).c_str());
      return 1;
    }
    std::string error;
    if (!seed(*volume, &error)) {
      std::fprintf(stderr, BV_TR("bv-finder demo: cannot seed a demo volume: %s\n"),
                   terminalSafe(error).c_str());
      return 1;
    }
    // Music starts pinned, so that there is something to unpin.
    const std::string music = volume->path("Music").string();
    setxattr(music.c_str(), "user.bv.isPinned", "pinned", 6, 0);
  }
  // Let the initial pinning settle before the extension looks.
  std::this_thread::sleep_for(delay + 200ms);

  HostEnvironment env(line.logConfig(), terminal ? StderrLog::kNone : line.stderrLog());
  std::vector<ViewEntry> entries;
  for (const auto& [volume, label] : {std::pair{&fed, "with feed"}, std::pair{&polled, "polled"}}) {
    entries.push_back({FileURL::fileURLWithPath(volume->root().string(), true),
                       std::string("[") + label + "] " + volume->root().string()});
    for (const char* entry : kSampleTree) {
      const std::string relative = entry;
      const bool isDir = relative.back() == '/';
      const std::string clean = isDir ? relative.substr(0, relative.size() - 1) : relative;
      entries.push_back({FileURL::fileURLWithPath(volume->path(clean).string(), isDir),
                         std::string("[") + label + "]   " + relative});
    }
  }
  // The file manager opens the volumes once this process takes Ctrl-C
  // itself (env).
  FileManagerWindow window(fileManager);
  ServiceClient service;
  if (withWindow) {
    std::fprintf(stderr, BV_TR("Opening both volumes in %s...\n"), fileManagerName);
    std::string error = window.start(fed.root().string(), polled.root().string());
    if (error.empty()) {
      error = service.connect(window.busAddress(), 10s);
    }
    if (!error.empty()) {
      // TRANSLATORS: the option (--dolphin...), what went wrong, the file
      // manager's name and the path of its log file.
      std::fprintf(stderr, BV_TR("bv-finder demo %s: %s (%s's log: %s)\n"), option.c_str(),
                   terminalSafe(error).c_str(), fileManagerName,
                   terminalSafe(window.logPath()).c_str());
      return 1;
    }
  }
  auto view =
      std::make_shared<LiveView>(BV_TR("Brindle Vault demo  (Ctrl-C to stop)"), entries, env.host(),
                                 env.dispatch().mainQueuePtr(), terminal, color);
  env.host().setObserver(view);
  if (!env.startExtension()) {
    std::fputs(BV_TR("bv-finder demo: the extension could not be started\n"), stderr);
    return 1;
  }
  view->start();
  std::vector<FileURL> shown;
  shown.reserve(entries.size());
  for (const ViewEntry& entry : entries) {
    shown.push_back(entry.url);
  }
  env.extension().requestBadgeIdentifiersForURLs(shown);
  // With a window, also the time for it to list the volumes and show their
  // badges before the first command.
  env.runUntil([] { return false; }, withWindow ? 4500ms : 1500ms);
  if (withWindow && !window.running() && !env.interrupted()) {
    view->stop();
    env.host().setObserver(nullptr);
    std::fprintf(stderr, BV_TR("bv-finder demo %s: %s ended at once; the end of its log:\n"),
                 option.c_str(), fileManagerName);
    for (const std::string& text : window.logTail()) {
      std::fprintf(stderr, "  %s\n", terminalSafe(text).c_str());
    }
    return 1;
  }

  struct Step {
    VaultMount* volume;
    std::vector<std::string> selection;
    const char* action;
  };
  const Step steps[] = {
      {&fed, {"Photos", "readme.txt"}, "Pin"},
      {&fed, {"Music"}, "Unpin"},
      {&polled, {"Photos", "readme.txt"}, "Pin"},
      {&polled, {"Music"}, "Unpin"},
  };
  for (const Step& step : steps) {
    if (env.interrupted() || (withWindow && !window.running())) {
      break;
    }
    std::vector<FileURL> selection;
    std::string names;
    for (const std::string& relative : step.selection) {
      const std::filesystem::path path = step.volume->path(relative);
      selection.push_back(urlForArgument(path.string()));
      names += (names.empty() ? "" : ", ") + relative;
    }
    view->status(
        std::string(step.action) + " " + names + " on the volume " +
        (step.volume == &fed ? "with feed" : "without feed (the monitor polls every 5 s)"));
    bool picked = false;
    if (withWindow) {
      // Through bv-finderd, whose badges the file manager shows. This process's
      // extension learns of the change by asking again once the command has
      // begun: the feed then follows the volume with one, the monitor the
      // items in progress on the other.
      std::vector<std::string> paths;
      for (const FileURL& url : selection) {
        paths.push_back(url.path());
      }
      picked = service.pick(paths, step.action);
      env.runUntil([] { return false; }, 400ms);
      std::vector<FileURL> onVolume;
      for (const ViewEntry& entry : entries) {
        if (entry.url.path().starts_with(step.volume->root().string())) {
          onVolume.push_back(entry.url);
        }
      }
      env.extension().requestBadgeIdentifiersForURLs(onVolume);
    } else {
      env.host().setSelection(selection);
      const Menu menu = env.extension().menuForMenuKind(MenuKind::kContextualMenuForItems);
      picked = pickMenuItem(menu, step.action);
    }
    if (!picked) {
      view->status(std::string("the menu offers no ") + step.action + " for " + names);
    }
    env.runUntil([] { return false; }, withWindow ? 800ms : 1200ms);
  }
  // Wait for every badge to settle: the feed reports at once, the monitor
  // within five seconds of the change.
  view->status(BV_TR("waiting for the final badges..."));
  const bool settled = env.runUntil(
      [&] { return env.host().pathsWithBadge(kStatusInProgress).empty(); }, delay + 30s);
  if (withWindow && !env.interrupted()) {
    // bv-finderd's own monitor reports the volume without feed within five
    // seconds of the end of a change.
    env.runUntil([] { return false; }, 6s);
    view->status(std::string(settled ? "all badges final" : "some items are still in progress") +
                 "; close " + fileManagerName + " or press Ctrl-C to end the demo");
    while (!env.interrupted() && window.running()) {
      env.runUntil([] { return false; }, 500ms);
    }
    window.stop();
  }
  view->status(env.interrupted() ? BV_TR("interrupted; cleaning up")
               : settled         ? BV_TR("all badges final; unmounting")
                                 : BV_TR("some items are still in progress; unmounting"));
  env.runUntil([] { return false; }, terminal ? 2500ms : 0ms);
  view->stop();
  env.host().setObserver(nullptr);
  // The file manager goes before the volumes it shows.
  window.stop();
  // Unmounting ends the feed, and with it the reader that holds the
  // extension; wait for it so that the extension ends here, not during exit.
  const bool interrupted = env.interrupted();
  for (VaultMount* volume : {&fed, &polled}) {
    if (std::string error = volume->unmount(); !error.empty()) {
      std::fprintf(stderr, BV_TR("bv-finder demo: unmounting %s: %s\n"),
                   terminalSafe(volume->root().string()).c_str(), terminalSafe(error).c_str());
    }
  }
  if (!env.stopExtension(10s)) {
    std::fputs(BV_TR("bv-finder demo: the extension was still busy after 10 s\n"), stderr);
  }
  return interrupted ? kExitInterrupted : 0;
}

}  // namespace bv::host
