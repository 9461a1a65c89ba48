/*
 * Runs the extension in the terminal, with this process in the file manager's place: each command
 * turns its arguments into URLs, starts the extension in a HostEnvironment, tells the host which
 * items are shown or selected, and then calls the extension as a file manager would. Badges are
 * read back from the host, not from the extension's calls, so items are shown or selected before a
 * request and waits come before printing. Failures of menu actions are gathered from the log
 * through taps. Wrong usage returns 2 before any environment is built, other failures return 1,
 * and commands that wait return kExitInterrupted when interrupted.
 */
#include "host/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "commands/app_group.h"
#include "host/badge_glyphs.h"
#include "host/host_environment.h"
#include "host/live_view.h"
#include "platform/i18n.h"
#include "platform/terminal_text.h"
#include "status/pinning_states.h"
#include "status/resolved_item.h"
#include "volumes/volume_identification.h"

namespace bv::host {
namespace {

using namespace std::chrono_literals;

// The entries of a directory, sorted by name, as URLs with their flags.
std::vector<FileURL> directoryEntries(const FileURL& dir, std::string* error) {
  // An error part way leaves the entries read so far in the result and sets `error`; callers test
  // `error`, not whether the list is empty. `error` is not touched on success, so it must come in
  // empty.
  std::vector<FileURL> entries;
  std::error_code ec;
  // The overloads with an error_code keep a directory that cannot be opened or read from throwing;
  // the loop ends and the reason is left in `ec`.
  for (std::filesystem::directory_iterator it(dir.path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeError;
    // A symbolic link to a directory counts as a plain item, as is_directory() alone would follow
    // it. The separate error code keeps an entry that cannot be examined from ending the whole
    // listing.
    const bool isDir = it->is_directory(typeError) && !it->is_symlink(typeError);
    entries.push_back(FileURL::fileURLWithPath(it->path().string(), isDir));
  }
  if (ec) {
    *error = ec.message();
  }
  // A directory_iterator gives entries in no particular order; sorting by path makes the output
  // repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const FileURL& a, const FileURL& b) { return a.path() < b.path(); });
  return entries;
}

// Uses lstat(), so a symbolic link whose target is gone still exists and can be listed.
bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Marks a directory with a trailing slash, so "docs" prints as "docs/"; the root is left out, as
// its name would gain a second one.
std::string displayName(const FileURL& url) {
  return url.lastPathComponent() + (url.hasDirectoryPath() && url.path() != "/" ? "/" : "");
}

// Tells three states apart: no badge known to the host prints "-", an empty identifier prints
// "(cleared)", and anything else prints the identifier itself. The first two share the blank
// glyph, so only the status column separates them. Status and label go through terminalSafe(),
// since file names may hold control characters.
void printItem(const TerminalHost& host, const FileURL& url, const std::string& label, bool color) {
  const std::optional<std::string> badge = host.badgeFor(url);
  const std::string status = badge ? (badge->empty() ? "(cleared)" : *badge) : "-";
  std::printf("%s %-14s %s\n", badgeGlyph(badge.value_or(""), color).c_str(),
              terminalSafe(status).c_str(), terminalSafe(label).c_str());
}

// Returns the command's exit code, 0 to go on, so that callers can hand a failure straight back.
int startOrFail(HostEnvironment& env) {
  if (!env.startExtension()) {
    std::fputs(BV_TR("bv-finder: the extension could not be started\n"), stderr);
    return 1;
  }
  return 0;
}

// The paths of the command line as URLs; false (with a message) when one
// does not exist.
bool selectionFromArguments(const std::vector<std::string>& paths,
                            std::vector<FileURL>* urls,
                            bool mustExist) {
  // Stops at the first path that is missing, leaving the earlier ones in `urls`. With `mustExist`
  // false nothing is checked and the result is true in every case.
  for (const std::string& path : paths) {
    if (mustExist && !exists(path)) {
      std::fprintf(stderr, BV_TR("bv-finder: cannot access %s: %s\n"), terminalSafe(path).c_str(),
                   std::strerror(ENOENT));
      return false;
    }
    urls->push_back(urlForArgument(path));
  }
  return true;
}

// Binary mode keeps `offset` a count of bytes that matches fileSize(). A file that cannot be
// opened reads as empty, the same as one with nothing added.
std::string readFrom(const std::string& path, std::streamoff offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return "";
  }
  in.seekg(offset);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A missing file has size 0, so one created later is read from its start.
std::streamoff fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::streamoff>(st.st_size) : 0;
}

}  // namespace

// A path that fails sets the exit code to 1 and the remaining paths are still listed.
int lsCommand(const CommandLine& line) {
  if (line.positional.empty()) {
    std::fputs(BV_TR("bv-finder ls: name at least one PATH\n"), stderr);
    return 2;
  }
  HostEnvironment env(line.logConfig(), line.stderrLog());
  if (int rc = startOrFail(env); rc != 0) {
    return rc;
  }
  const bool color = stdoutWantsColor();
  int status = 0;
  bool first = true;
  for (const std::string& path : line.positional) {
    if (!exists(path)) {
      std::fprintf(stderr, BV_TR("bv-finder: cannot access %s: %s\n"), terminalSafe(path).c_str(),
                   std::strerror(ENOENT));
      status = 1;
      continue;
    }
    const FileURL url = urlForArgument(path);
    if (!url.hasDirectoryPath()) {
      env.host().showItems({url});
      env.extension().requestBadgeIdentifierForURL(url);
      printItem(env.host(), url, path, color);
      env.host().hideItems({url});
      continue;
    }
    std::string error;
    const std::vector<FileURL> entries = directoryEntries(url, &error);
    if (!error.empty()) {
      std::fprintf(stderr, BV_TR("bv-finder: cannot list %s: %s\n"), terminalSafe(path).c_str(),
                   terminalSafe(error).c_str());
      status = 1;
      continue;
    }
    // Headings appear only when several paths were given. `first` changes only once a directory
    // has been listed, so a failed path before it causes no stray blank line.
    if (line.positional.size() > 1) {
      std::printf("%s%s:\n", first ? "" : "\n", terminalSafe(path).c_str());
    }
    first = false;
    // The host is told of the items before their badges are requested, and forgets them only after
    // printing, since printItem() reads the badges from the host.
    env.host().showItems(entries);
    env.extension().beginObservingDirectoryAtURL(url);
    // One request for the listing: its items are read a job per volume.
    env.extension().requestBadgeIdentifiersForURLs(entries);
    // Requests answer at once; what they queued settles before printing.
    env.waitIdle(10s);
    for (const FileURL& entry : entries) {
      printItem(env.host(), entry, displayName(entry), color);
    }
    env.extension().endObservingDirectoryAtURL(url);
    env.host().hideItems(entries);
  }
  return env.interrupted() ? kExitInterrupted : status;
}

int watchCommand(const CommandLine& line) {
  if (line.positional.size() != 1) {
    std::fputs(BV_TR("bv-finder watch: name one DIR\n"), stderr);
    return 2;
  }
  const FileURL dir = urlForArgument(line.positional[0]);
  if (!dir.hasDirectoryPath()) {
    std::fprintf(stderr, BV_TR("bv-finder watch: %s is not a directory\n"),
                 terminalSafe(line.positional[0]).c_str());
    return 2;
  }
  std::string error;
  // Listed once, before the environment exists: a directory that cannot be read fails without
  // starting the extension, and the view works from this fixed set of entries.
  const std::vector<FileURL> urls = directoryEntries(dir, &error);
  if (!error.empty()) {
    std::fprintf(stderr, BV_TR("bv-finder: cannot list %s: %s\n"), terminalSafe(dir.path()).c_str(),
                 terminalSafe(error).c_str());
    return 1;
  }
  HostEnvironment env(line.logConfig(), line.stderrLog());
  std::vector<ViewEntry> entries;
  for (const FileURL& url : urls) {
    entries.push_back({url, displayName(url)});
  }
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  auto view =
      std::make_shared<LiveView>(dir.path() + BV_TR("  (Ctrl-C to stop)"), entries, env.host(),
                                 env.dispatch().mainQueuePtr(), terminal, stdoutWantsColor());
  // The observer is in place before the extension starts and before any badge is requested, so the
  // view misses no early change.
  env.host().setObserver(view);
  if (int rc = startOrFail(env); rc != 0) {
    return rc;
  }
  view->start();
  env.extension().beginObservingDirectoryAtURL(dir);
  std::vector<FileURL> shown;
  shown.reserve(entries.size());
  for (const ViewEntry& entry : entries) {
    shown.push_back(entry.url);
  }
  env.extension().requestBadgeIdentifiersForURLs(shown);
  // The condition is never true: watching has no end of its own, which is why the command returns
  // kExitInterrupted below.
  env.runUntil([] { return false; });
  env.extension().endObservingDirectoryAtURL(dir);
  view->stop();
  env.host().setObserver(nullptr);
  return kExitInterrupted;
}

int menuCommand(const CommandLine& line) {
  std::vector<FileURL> selection;
  // An empty command line is allowed here, unlike in the other commands, and asks for the menu of
  // an empty selection.
  if (!selectionFromArguments(line.positional, &selection, /*mustExist=*/false)) {
    return 1;
  }
  uint64_t kind = 0;
  if (auto text = line.value("--kind")) {
    char* end = nullptr;
    kind = std::strtoull(text->c_str(), &end, 10);
    // For "3x" the parse stops at the "x" and the value is refused. The empty text needs its own
    // test, because there `end` already points at the terminating zero.
    if (text->empty() || *end != '\0') {
      std::fputs(BV_TR("bv-finder menu: --kind takes a whole number\n"), stderr);
      return 2;
    }
  }
  HostEnvironment env(line.logConfig(), line.stderrLog());
  if (int rc = startOrFail(env); rc != 0) {
    return rc;
  }
  // menuForMenuKind() is passed only the kind, so the selection has to be on the host first.
  env.host().setSelection(selection);
  const Menu menu = env.extension().menuForMenuKind(static_cast<MenuKind>(kind));
  // Titles as a file manager shows them: in this process's language (the
  // submenu's own title, the product's name, is no text of the catalogue).
  for (const MenuItem& item : menu.items) {
    std::printf("%s\n", terminalSafe(BV_TR(item.title.c_str())).c_str());
    // Prints one level of submenu, indented by two spaces; deeper levels would not appear.
    if (item.submenu) {
      for (const MenuItem& sub : item.submenu->items) {
        std::printf("  %s%s\n", terminalSafe(BV_TR(sub.title.c_str())).c_str(),
                    sub.enabled ? "" : BV_TR("  (disabled)"));
      }
    }
  }
  return 0;
}

int pinningCommand(const CommandLine& line, const std::string& command) {
  // Any command other than "pin" and "unpin" ends up as a reset, so a new caller must pass one of
  // the intended names.
  const std::string selector = command == "pin"     ? "pinSelectedFiles:"
                               : command == "unpin" ? "unpinSelectedFiles:"
                                                    : "resetPinningForSelectedFiles:";
  if (line.positional.empty()) {
    std::fprintf(stderr, BV_TR("bv-finder %s: name at least one PATH\n"), command.c_str());
    return 2;
  }
  std::chrono::seconds timeout(120);
  if (auto text = line.value("--timeout")) {
    char* end = nullptr;
    const long seconds = std::strtol(text->c_str(), &end, 10);
    // Takes whole seconds from 1 up: "90" gives 90 s, while "90s", "0" and the empty text are
    // refused.
    if (text->empty() || *end != '\0' || seconds < 1) {
      std::fprintf(stderr, BV_TR("bv-finder %s: --timeout takes a number of seconds\n"),
                   command.c_str());
      return 2;
    }
    timeout = std::chrono::seconds(seconds);
  }
  std::vector<FileURL> selection;
  selectionFromArguments(line.positional, &selection, /*mustExist=*/false);
  HostEnvironment env(line.logConfig(), line.stderrLog());
  if (int rc = startOrFail(env); rc != 0) {
    return rc;
  }
  // Failures reach the companion application through the error file; read
  // what this command adds to it.
  const std::optional<std::string> container =
      env.services().container->containerPathForGroup(kAppGroupIdentifier);
  const std::string errorFile = container ? *container + "/pinning_errors" : "";
  // Measured before the action runs, so that failures left by earlier commands are not reported
  // again: with 300 bytes before and 340 after, only the last 40 are read.
  const std::streamoff errorsBefore = errorFile.empty() ? 0 : fileSize(errorFile);

  // Every failed write logs one line at default level, whatever the privacy
  // of its path: the count does not depend on the error file being there.
  auto failedWrites = std::make_shared<std::atomic<size_t>>(0);
  env.logSink().addTap([failedWrites](LogLevel level, std::string_view message) {
    if (level == LogLevel::kDefault && message.starts_with("❌ Error setting pinning status for ")) {
      failedWrites->fetch_add(1);
    }
  });
  // The extension leaves an item on no Brindle Vault volume as it is and
  // says so in its debug log only: the same check here names such items,
  // and they fail the command.
  std::vector<std::string> offVolume;
  for (const FileURL& url : selection) {
    // An item that does not resolve is not named as off the volume; only a resolved path can be
    // checked against the mount table.
    const ResolvedItem item(url.path());
    if (item.resolved() &&
        !isInBrindleVault(*env.services().mountTable, item.accessPath().c_str())) {
      offVolume.push_back(url.path());
    }
  }
  const bool progress = isatty(STDERR_FILENO) == 1;
  env.host().setSelection(selection);
  // A command on a directory changes badges over its whole tree; the wait
  // below covers them all.
  for (const FileURL& url : selection) {
    if (url.hasDirectoryPath()) {
      env.host().showTree(url);
    }
  }
  MenuItem sender("", selector, "");
  env.extension().performMenuAction(selector, sender);
  // Running out of time here ends the command before any badge is printed.
  if (!env.waitIdle(std::chrono::duration_cast<std::chrono::milliseconds>(timeout))) {
    std::fprintf(
        stderr, "bv-finder %s: %s\n", command.c_str(),
        env.interrupted() ? BV_TR("interrupted") : BV_TR("the command did not finish in time"));
    return env.interrupted() ? kExitInterrupted : 1;
  }
  // Ask for the badges as the file manager would once the items change; then
  // wait until nothing this process shows is still in progress.
  for (const FileURL& url : selection) {
    env.extension().requestBadgeIdentifierForURL(url);
  }
  // Counted from here, after waitIdle() has had up to the same timeout: with 120 s the two waits
  // together can take about 240 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A value no real count reaches, so the first pass prints its progress line even when nothing is
  // pending.
  size_t lastShown = SIZE_MAX;
  while (true) {
    const size_t pending = env.host().pathsWithBadge(kStatusInProgress).size();
    if (progress && pending != lastShown) {
      // Over the line before: to its start, and cleared.
      std::fputs("\r\033[2K", stderr);
      std::fprintf(
          stderr,
          BV_TRN("%s: %zu item(s) still in progress", "%s: %zu item(s) still in progress", pending),
          command.c_str(), pending);
      lastShown = pending;
    }
    if (pending == 0 || std::chrono::steady_clock::now() >= deadline || env.interrupted()) {
      break;
    }
    // Lets the host go on working for up to 100 ms between two counts, so that badge changes can
    // arrive; the condition itself never ends the wait.
    env.runUntil([] { return false; }, 100ms);
  }
  if (progress) {
    std::fputs("\r\033[2K", stderr);
  }
  const bool color = stdoutWantsColor();
  for (const FileURL& url : selection) {
    printItem(env.host(), url, url.path(), color);
  }
  int status = 0;
  for (const std::string& path : offVolume) {
    std::fprintf(stderr, BV_TR("bv-finder %s: not on a Brindle Vault volume, left as it is: %s\n"),
                 command.c_str(), terminalSafe(path).c_str());
    status = 1;
  }
  // Asked again after the loop, which may have ended by the deadline or an interrupt with items
  // still pending.
  const std::vector<std::string> stuck = env.host().pathsWithBadge(kStatusInProgress);
  for (const std::string& path : stuck) {
    std::fprintf(stderr, BV_TR("bv-finder %s: still in progress after %lld s: %s\n"),
                 command.c_str(), static_cast<long long>(timeout.count()),
                 terminalSafe(path).c_str());
    status = 1;
  }
  size_t named = 0;
  if (!errorFile.empty()) {
    std::istringstream added(readFrom(errorFile, errorsBefore));
    // Prints no more lines than the writes counted by the tap, as the file may also grow through
    // others. With 3 failures and 2 added lines, both are named and the third falls to the summary
    // below; with 2 failures and 5 lines, only the first 2 are printed.
    for (std::string failure; std::getline(added, failure) && named < failedWrites->load();) {
      std::fprintf(stderr, BV_TR("bv-finder %s: failed: %s\n"), command.c_str(),
                   terminalSafe(failure).c_str());
      ++named;
    }
  }
  // Covers failures without a line in the error file, including the case where there is no
  // container and so no file.
  if (failedWrites->load() > named) {
    const size_t unnamed = failedWrites->load() - named;
    std::fprintf(stderr,
                 BV_TRN("bv-finder %s: %zu item(s) failed (see the log)\n",
                        "bv-finder %s: %zu item(s) failed (see the log)\n", unnamed),
                 command.c_str(), unnamed);
  }
  if (failedWrites->load() > 0) {
    status = 1;
  }
  return env.interrupted() ? kExitInterrupted : status;
}

int handOffCommand(const CommandLine& line, const std::string& command) {
  if (line.positional.empty()) {
    std::fprintf(stderr, BV_TR("bv-finder %s: name at least one PATH\n"), command.c_str());
    return 2;
  }
  std::vector<FileURL> selection;
  selectionFromArguments(line.positional, &selection, /*mustExist=*/false);
  HostEnvironment env(line.logConfig(), line.stderrLog());
  // The action reports only through the log; its failure lines are the
  // default-level ones that name an error.
  bool failed = false;
  env.logSink().addTap([&failed](LogLevel level, std::string_view message) {
    if (level != LogLevel::kDebug && (message.find("Error") != std::string_view::npos ||
                                      message.find("Could not") != std::string_view::npos)) {
      failed = true;
    }
  });
  // The tap is set before this, so a matching line logged during the start counts as a failure
  // too.
  if (int rc = startOrFail(env); rc != 0) {
    return rc;
  }
  env.host().setSelection(selection);
  const std::string selector =
      command == "copy" ? "fastCopyToBrindleVault:" : "fastMoveToBrindleVault:";
  MenuItem sender("", selector, "");
  env.extension().performMenuAction(selector, sender);
  // Read as soon as performMenuAction() returns, with no wait as in pinningCommand(): only lines
  // logged by then count.
  if (failed) {
    std::fprintf(stderr, BV_TR("bv-finder %s: the hand-off failed (see the log above)\n"),
                 command.c_str());
    return 1;
  }
  // Counts the paths named on the command line, not the files inside a directory; it both chooses
  // the plural form and is printed.
  const size_t n = selection.size();
  std::printf(command == "copy"
                  ? BV_TRN("Handed %zu item(s) to the companion application to copy.\n",
                           "Handed %zu item(s) to the companion application to copy.\n", n)
                  : BV_TRN("Handed %zu item(s) to the companion application to move.\n",
                           "Handed %zu item(s) to the companion application to move.\n", n),
              n);
  return 0;
}

}  // namespace bv::host
