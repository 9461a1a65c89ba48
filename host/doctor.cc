#include "host/doctor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>

#include "bus/bus_interface.h"
#include "feed/pinfeed_file.h"
#include "feed/pinfeed_format.h"
#include "finderd/badge_icons.h"
#include "host/badge_glyphs.h"
#include "host/doctor_paths.h"
#include "host/elf_needed.h"
#include "host/json.h"
#include "host/volume_holders.h"
#include "platform/i18n.h"
#include "platform/mount_table.h"
#include "platform/terminal_text.h"
#include "status/pinning_states.h"
#include "volumes/volume_identification.h"
#include "volumes/volume_prober.h"

// Handed to posix_spawn in outputOf, so that a helper such as gsettings runs with the same session
// variables as this process.
extern char** environ;

namespace bv::host {
namespace {

using namespace std::chrono_literals;
using i18n::formatted;

// Text for the message about a volume without a feed; changing it alters that sentence, not how
// often anything polls.
constexpr char kPollingSeconds[] = "5";

// Accepts null, so the result of getenv can be passed directly; an unset, empty or relative value
// gives false.
bool isAbsolute(const char* path) {
  return path != nullptr && path[0] == '/';
}

// Prefers HOME and falls back to the password database when HOME is unset or relative. Empty when
// neither gives an absolute path, so callers have to test for that before appending to it.
std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); isAbsolute(home)) {
    return home;
  }
  // getpwuid returns storage that a later call may overwrite; the path is copied into the returned
  // string at once.
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr && isAbsolute(entry->pw_dir) ? entry->pw_dir : "";
}

// Converts without regard to the clock: with a CLOCK_BOOTTIME reading, as in fromProcess, the
// result counts from boot rather than from the epoch.
std::chrono::nanoseconds sinceEpoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Local time of day of an instant on the realtime clock, for a line.
std::string timeOfDay(std::chrono::nanoseconds instant) {
  // Whole seconds are enough for a message; the fraction is cut off, not rounded. If localtime_r
  // fails, the text stays "?".
  const time_t seconds =
      static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(instant).count());
  tm local{};
  char text[32] = "?";
  if (localtime_r(&seconds, &local) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  }
  return text;
}

// What a bounded read of a file found: its text, nothing there, or why it
// was not read.
struct FileText {
  std::optional<std::string> text;
  bool missing = false;  // nothing at the path (or a folder on it is missing)
  int error = 0;         // the errno of a failed stat, open or read
  std::string why;       // neither read nor missing: why not
};

// Why a file of `mode` is not read, for a line.
std::string notRegular(mode_t mode) {
  const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISDIR(mode)  ? "a folder"
                                      : nullptr;
  return kind != nullptr ? std::string(kind) + ", not a regular file" : "not a regular file";
}

// Reads `path` whole when it is a regular file of at most `limit` bytes, and
// nothing else: a FIFO, a device, a socket or a folder is not read, opening
// never waits (O_NONBLOCK, after the type was checked), and no more than
// `limit` bytes are read, so that no file the user or the system left there
// can hang the doctor or fill its memory. Files of /proc are regular files
// of size 0 and read as such.
FileText readRegularFile(const std::string& path, size_t limit) {
  FileText result;
  const auto failed = [&result](int error) {
    result.missing = error == ENOENT || error == ENOTDIR;
    result.error = error;
    result.why = result.missing ? "" : std::strerror(error);
    return result;
  };
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return failed(errno);
  }
  if (!S_ISREG(st.st_mode)) {
    result.why = notRegular(st.st_mode);
    return result;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return failed(errno);
  }
  // Checked again on what was opened: the path may have changed meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    result.why = notRegular(st.st_mode);
    return result;
  }
  const std::string tooLarge = "larger than " + std::to_string(limit / 1024) + " KiB";
  if (static_cast<uint64_t>(st.st_size) > limit) {
    close(fd);
    result.why = tooLarge;
    return result;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      result.error = errno;
      result.why = std::strerror(errno);
      break;
    }
    if (n == 0) {
      result.text = std::move(text);
      break;
    }
    if (text.size() + static_cast<size_t>(n) > limit) {
      result.why = tooLarge;  // grew since, or a file that says size 0
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return result;
}

// The most a configuration file of a file manager is read of.
constexpr size_t kConfigFileLimit = 1024 * 1024;
// The most a file of a process's entry in /proc is read of.
constexpr size_t kProcFileLimit = 64 * 1024;

// `word` as one word of a shell line: as it is when nothing in it means
// anything to sh, else in single quotes.
std::string shellWord(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789_-./=:@%+,") == std::string::npos) {
    return word;
  }
  if (word.find('\'') == std::string::npos) {
    return "'" + word + "'";
  }
  if (word.find_first_of("\"$`\\!") == std::string::npos) {
    return "\"" + word + "\"";
  }
  std::string quoted = "'";
  for (const char c : word) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The folder of `program` among env.programDirs, or empty when none has it.
std::string programPath(const std::vector<std::string>& programDirs, const std::string& program) {
  for (const std::string& dir : programDirs) {
    if (access((dir + "/" + program).c_str(), X_OK) == 0) {
      return dir + "/" + program;
    }
  }
  return "";
}

std::optional<std::string> outputOf(const DoctorEnvironment& env,
                                    const std::string& program,
                                    std::vector<std::string> args,
                                    std::string* why);

// A fix's shell line and the words after it (#) that say what else to
// know; no note: the line alone.
struct FixLine {
  std::string command;
  std::string note;
  std::string text() const { return note.empty() ? command : command + "  # " + note; }
};

// The line that installs `package`; with --reinstall when dpkg has it
// installed (a file of it went missing), where a plain install would do
// nothing. A package of ours (`ours`) that no apt source offers (apt-cache
// madison names no version: it was installed from the .deb files
// scripts/package builds, as the README has it) is installed from its file
// in build/packages/, of this version; a build tree installs with cmake (its
// programs are no package's). dpkg-query and apt-cache are held to the
// programs' deadline; when dpkg-query cannot tell, the package counts as not
// installed.
FixLine packageInstallLine(const DoctorEnvironment& env, const std::string& package, bool ours) {
  std::string why;
  const std::optional<std::string> status =
      outputOf(env, "dpkg-query", {"-W", "-f=${db:Status-Abbrev}", package}, &why);
  // The second letter is the package's state: n(ot installed) and c(onfig
  // files only) have nothing to install again; the others (installed,
  // unpacked, half-installed or -configured, awaiting triggers) have.
  const bool installed = status && status->size() >= 2 &&
                         std::string_view("iUHFWt").find((*status)[1]) != std::string_view::npos;
  const std::string install =
      std::string("sudo apt-get install ") + (installed ? "--reinstall " : "");
  if (!ours) {
    return {install + package, ""};
  }
  const std::optional<std::string> offered = outputOf(env, "apt-cache", {"madison", package}, &why);
  if (offered && offered->find('|') != std::string::npos) {
    return {install + package, BV_TR("from a build tree: sudo cmake --install build/default")};
  }
  return {install + "./build/packages/" + package + "_" BV_DOCTOR_VERSION "_*.deb",
          BV_TR("in the source folder, after scripts/package; from a build tree: sudo cmake "
                "--install build/default")};
}

// ---- the session bus and the service ------------------------------------

struct BusConnection {
  // Owned by this struct. Stays null until sd_bus_new succeeds, and sd_bus_flush_close_unref
  // accepts null, so the destructor fits a connection that failed at any step.
  sd_bus* bus = nullptr;
  ~BusConnection() { sd_bus_flush_close_unref(bus); }
};

// Connects to `address` as a bus client; empty on success, else why not.
std::string connectBus(const std::string& address, BusConnection* connection) {
  // Each step runs only if the ones before succeeded, so r keeps the first failure, a negative
  // errno, for the message at the end.
  int r = sd_bus_new(&connection->bus);
  if (r >= 0) {
    r = sd_bus_set_address(connection->bus, address.c_str());
  }
  if (r >= 0) {
    // A bus client introduces itself to the broker with Hello when the connection starts, so this
    // has to be set before sd_bus_start.
    r = sd_bus_set_bus_client(connection->bus, 1);
  }
  if (r >= 0) {
    r = sd_bus_start(connection->bus);
  }
  return r >= 0 ? "" : std::strerror(-r);
}

// A call with a timeout of its own; the reply (to unref) or null with
// `errorName` and `error` set.
sd_bus_message* callWithTimeout(sd_bus* bus,
                                sd_bus_message* message,
                                std::chrono::milliseconds timeout,
                                std::string* errorName,
                                std::string* error) {
  sd_bus_message* reply = nullptr;
  sd_bus_error failure{};  // SD_BUS_ERROR_NULL, without a C compound literal
  // sd-bus counts in microseconds and takes 0 to mean its own default timeout, so the value is
  // raised to at least 1 ms: 2500 ms becomes 2500000, and 0 ms becomes 1000.
  const auto usec = static_cast<uint64_t>(std::max<int64_t>(timeout.count(), 1)) * 1000;
  const int r = sd_bus_call(bus, message, usec, &failure, &reply);
  if (r < 0) {
    *errorName = failure.name != nullptr ? failure.name : "";
    *error = failure.message != nullptr ? failure.message : std::strerror(-r);
    reply = nullptr;
  }
  sd_bus_error_free(&failure);
  return reply;
}

// Whether the bus can start the service by name: an activation file names
// it (ListActivatableNames), or it runs already (NameHasOwner).
std::optional<bool> serviceKnownToBus(sd_bus* bus, std::string* error) {
  // The owner is asked for first because a running service settles the matter without the longer
  // list. A call that fails ends the search with nullopt, which the caller treats as "unknown",
  // not as "no".
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    sd_bus_message* reply = nullptr;
    sd_bus_error failure{};
    const bool owner = std::strcmp(method, "NameHasOwner") == 0;
    const int r = owner ? sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", method, &failure, &reply, "s",
                                             bus::kServiceName)
                        : sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", method, &failure, &reply, "");
    bool found = false;
    if (r >= 0 && owner) {
      int has = 0;
      found = sd_bus_message_read(reply, "b", &has) >= 0 && has != 0;
    } else if (r >= 0) {
      char** names = nullptr;
      if (sd_bus_message_read_strv(reply, &names) >= 0 && names != nullptr) {
        for (char** name = names; *name != nullptr; ++name) {
          // No early exit on a match: the loop also frees the strings, which belong to the caller
          // along with the array, so it has to reach the terminating null.
          found = found || std::strcmp(*name, bus::kServiceName) == 0;
          std::free(*name);
        }
        std::free(names);
      }
    } else {
      *error = failure.message != nullptr ? failure.message : std::strerror(-r);
    }
    sd_bus_error_free(&failure);
    sd_bus_message_unref(reply);
    if (r < 0) {
      return std::nullopt;
    }
    if (found) {
      return true;
    }
  }
  return false;
}

// The session bus and the service, which asking for its version starts;
// the service's process id when it answered (0 when the bus does not say).
pid_t checkBusAndService(const DoctorEnvironment& env, std::vector<DoctorCheck>* checks) {
  BusConnection connection;
  std::string error = env.busAddress.empty()
                          ? BV_TR(
                                "no address is known (DBUS_SESSION_BUS_ADDRESS is not set and "
                                "$XDG_RUNTIME_DIR/bus is missing)")
                          : connectBus(env.busAddress, &connection);
  if (!error.empty()) {
    checks->push_back(
        {"session-bus", "", CheckOutcome::kProblem,
         env.busAddress.empty() ? formatted(BV_TR("session bus: cannot connect: %s"), error.c_str())
                                : formatted(BV_TR("session bus: cannot connect to %s: %s"),
                                            env.busAddress.c_str(), error.c_str()),
         BV_TR("run bv-finder doctor in your desktop session (a terminal opened there); if it "
               "fails there too, log out and in again")});
    checks->push_back({"service", "bv-finderd", CheckOutcome::kSkipped,
                       BV_TR("bv-finderd: not checked (it is reached through the session bus)"),
                       ""});
    return 0;
  }
  checks->push_back({"session-bus", "", CheckOutcome::kOk,
                     formatted(BV_TR("session bus: reachable at %s"), env.busAddress.c_str()), ""});

  const std::optional<bool> known = serviceKnownToBus(connection.bus, &error);
  if (known.has_value() && !*known) {
    checks->push_back({"service", "bv-finderd", CheckOutcome::kProblem,
                       formatted(BV_TR("bv-finderd: the session bus cannot start it: no D-Bus "
                                       "service file names %s"),
                                 bus::kServiceName),
                       [&] {
                         FixLine fix = packageInstallLine(env, BV_DOCTOR_SERVICE_PACKAGE, true);
                         // TRANSLATORS: follows the install line's own note.
                         fix.note += BV_TR(
                             "; the session bus reads the new file at once (if this check "
                             "still fails, log out and in again)");
                         return fix.text();
                       }()});
    return {};
  }
  // Asking for the version starts the service when it is not running.
  sd_bus_message* message = nullptr;
  int r =
      sd_bus_message_new_method_call(connection.bus, &message, bus::kServiceName, bus::kObjectPath,
                                     "org.freedesktop.DBus.Properties", "Get");
  if (r >= 0) {
    r = sd_bus_message_append(message, "ss", bus::kInterfaceName, "Version");
  }
  sd_bus_message* reply = nullptr;
  std::string errorName;
  if (r < 0) {
    error = std::strerror(-r);
  } else {
    reply = callWithTimeout(connection.bus, message, env.serviceTimeout, &errorName, &error);
  }
  sd_bus_message_unref(message);
  const char* version = nullptr;
  if (reply != nullptr && sd_bus_message_read(reply, "v", "s", &version) >= 0 &&
      version != nullptr) {
    checks->push_back({"service", "bv-finderd", CheckOutcome::kOk,
                       formatted(BV_TR("bv-finderd: answers, version %s"), version), ""});
  } else if (errorName == "org.freedesktop.DBus.Error.UnknownProperty") {
    // A service older than the property: it answered all the same.
    checks->push_back({"service", "bv-finderd", CheckOutcome::kOk,
                       formatted(BV_TR("bv-finderd: answers (a version older than %s, which "
                                       "does not tell its version)"),
                                 BV_DOCTOR_VERSION),
                       ""});
  } else {
    checks->push_back(
        {"service", "bv-finderd", CheckOutcome::kProblem,
         formatted(
             BV_TR("bv-finderd: the session bus could not start it, or it did not answer: %s"),
             error.empty() ? BV_TR("no version in its answer") : error.c_str()),
         std::string("journalctl --user -u bv-finderd -n 20  # ") +
             BV_TR("says why; or run bv-finderd --log-level debug in a terminal, then "
                   "bv-finder doctor in another")});
  }
  sd_bus_message_unref(reply);
  if (checks->back().outcome == CheckOutcome::kOk) {
    // A service that just started answers before it has written the badge
    // images and icons; it answers a read of Badges once they are written,
    // so that the icon check below sees what it wrote.
    message = nullptr;
    r = sd_bus_message_new_method_call(connection.bus, &message, bus::kServiceName,
                                       bus::kObjectPath, "org.freedesktop.DBus.Properties", "Get");
    if (r >= 0 && sd_bus_message_append(message, "ss", bus::kInterfaceName, "Badges") >= 0) {
      std::string ignoredName;
      std::string ignored;
      sd_bus_message_unref(
          callWithTimeout(connection.bus, message, env.serviceTimeout, &ignoredName, &ignored));
    }
    sd_bus_message_unref(message);
  }
  uint32_t pid = 0;
  if (checks->back().outcome == CheckOutcome::kOk) {
    sd_bus_message* answer = nullptr;
    if (sd_bus_call_method(connection.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixProcessID", nullptr, &answer,
                           "s", bus::kServiceName) < 0 ||
        sd_bus_message_read(answer, "u", &pid) < 0) {
      pid = 0;
    }
    sd_bus_message_unref(answer);
  }
  return static_cast<pid_t>(pid);
}

// ---- volumes --------------------------------------------------------------

// What a volume's probe found: VolumeProber answers.
enum VolumeFinding : int { kNotProductVolume = 0, kPinFeed = 1, kNoPinFeed = 2 };

// How long the volumes may take to answer, all together.
constexpr std::chrono::milliseconds kVolumeDeadline = 2s;

// Runs on a probe thread: the filesystem at `mountPoint` may never answer.
int findVolume(const std::string& mountPoint, MountPointKind kind) {
  // For a local SMB share the table alone does not settle whose volume it is, so the filesystem
  // itself is asked first. The other kinds that reach this point go straight to the feed test.
  if (kind == MountPointKind::kLocalSmbShare && !answersFuseReady(mountPoint.c_str())) {
    return kNotProductVolume;
  }
  struct stat feed {};
  struct stat root {};
  const std::string feedPath = mountPoint + "/" + pinfeed::kFeedFileName;
  // lstat looks at the feed entry itself, so a symbolic link of that name is judged as a link. If
  // either call fails, the volume counts as one without a feed, not as a foreign one.
  return lstat(feedPath.c_str(), &feed) == 0 && stat(mountPoint.c_str(), &root) == 0 &&
                 pinfeed::isPinfeedFile(feed, root)
             ? kPinFeed
             : kNoPinFeed;
}

// What would keep the volume's unmount from working: the processes that
// hold it, bv-finderd's own feed aside (the service lets go of it when a
// file manager or bv-finder unmount announces the unmount). Nothing when
// nothing else holds it.
void checkVolumeHolders(const DoctorEnvironment& env,
                        const std::vector<MountEntry>& mounts,
                        const std::string& volume,
                        std::vector<DoctorCheck>* checks) {
  const auto mount = std::find_if(mounts.rbegin(), mounts.rend(),
                                  [&](const MountEntry& m) { return m.mountPoint == volume; });
  if (mount == mounts.rend()) {
    return;
  }
  std::vector<VolumeHolder> holders = volumeHolders(*mount, env.procRoot);
  const std::string feed = "open file " + volume + "/" + pinfeed::kFeedFileName;
  std::erase_if(holders, [&](const VolumeHolder& holder) {
    return holder.command == "bv-finderd" && holder.what == feed;
  });
  if (holders.empty()) {
    return;
  }
  std::string names;
  for (const VolumeHolder& holder : holders) {
    names += (names.empty() ? "" : ", ") + std::to_string(holder.pid) + " (" + holder.command +
             ") " + holder.what;
  }
  checks->push_back({"volume-busy", volume, CheckOutcome::kOk,
                     formatted(BV_TR("volume %s: busy, an unmount now fails: held by %s"),
                               volume.c_str(), names.c_str()),
                     ""});
}

// The process's real user id, from its status in the process table;
// nullopt when it cannot be read.
std::optional<unsigned long> processUid(const std::string& base) {
  std::istringstream status(readRegularFile(base + "/status", kProcFileLimit).text.value_or(""));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) {
      const std::string ids = line.substr(4);
      char* end = nullptr;
      const unsigned long uid = std::strtoul(ids.c_str(), &end, 10);
      return end == ids.c_str() ? std::nullopt : std::optional<unsigned long>(uid);
    }
  }
  return std::nullopt;
}

// The path of the process's program, as /proc/PID/exe names it (without
// " (deleted)" for a program replaced since it started); empty when it
// cannot be read.
std::string processExe(const std::string& base) {
  char target[4096];
  const ssize_t length = readlink((base + "/exe").c_str(), target, sizeof target - 1);
  if (length <= 0) {
    return "";
  }
  std::string exe(target, static_cast<size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) {
    exe.resize(exe.size() - kDeleted.size());
  }
  return exe;
}

// The file name of the process's program.
std::string processProgram(const std::string& base) {
  const std::string exe = processExe(base);
  return exe.substr(exe.rfind('/') + 1);
}

// The bv-vaultfs process of this user that serves the volume at
// `mountPoint`, found by its command line (BACKING MOUNTPOINT, relative ones
// taken from its working folder). Nothing of the volume is looked at: its
// filesystem may have stopped answering.
struct VolumeServer {
  pid_t pid = 0;
  bool stopped = false;  // stopped by a signal (state T)
  std::string program;   // its program's path
  // Its arguments after the program, BACKING and MOUNTPOINT made absolute.
  std::vector<std::string> args;
};

std::optional<VolumeServer> vaultfsServing(const DoctorEnvironment& env,
                                           const std::string& mountPoint) {
  // bv-vaultfs's options that take a value (its --help).
  static const std::vector<std::string> kWithValue = {
      "--delay-ms",  "--feed-queue", "--feed-queue-bytes",
      "--max-feeds", "--control",    "--max-threads",
      "-o"};
  DIR* dir = opendir(env.procRoot.c_str());
  if (dir == nullptr) {
    return std::nullopt;
  }
  std::optional<VolumeServer> found;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (found || name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string base = env.procRoot + "/" + name;
    if (processUid(base) != env.uid || processProgram(base) != "bv-vaultfs") {
      continue;
    }
    const std::string cmdline =
        readRegularFile(base + "/cmdline", kProcFileLimit).text.value_or("");
    std::vector<std::string> args;
    for (size_t start = 0; start < cmdline.size();) {
      const size_t end = std::min(cmdline.find('\0', start), cmdline.size());
      args.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    if (args.empty()) {
      continue;
    }
    args.erase(args.begin());
    char cwd[4096];
    const ssize_t cwdLength = readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
    const std::string workingFolder =
        cwdLength > 0 ? std::string(cwd, static_cast<size_t>(cwdLength)) : "";
    std::vector<size_t> positional;
    for (size_t i = 0; i < args.size(); ++i) {
      if (std::find(kWithValue.begin(), kWithValue.end(), args[i]) != kWithValue.end()) {
        ++i;
      } else if (!args[i].starts_with("-")) {
        positional.push_back(i);
      }
    }
    if (positional.size() != 2 || args[positional[0]] == "ctl") {
      continue;
    }
    bool relativeUnknown = false;
    for (const size_t i : positional) {
      if (!args[i].starts_with("/")) {
        relativeUnknown = relativeUnknown || workingFolder.empty();
        args[i] = workingFolder + "/" + args[i];
      }
      std::string normal = std::filesystem::path(args[i]).lexically_normal().string();
      while (normal.size() > 1 && normal.ends_with("/")) {
        normal.pop_back();
      }
      args[i] = normal;
    }
    if (relativeUnknown || args[positional[1]] != mountPoint) {
      continue;
    }
    const std::string stat = readRegularFile(base + "/stat", kProcFileLimit).text.value_or("");
    const size_t close = stat.rfind(')');
    VolumeServer server;
    server.pid = static_cast<pid_t>(std::stol(name));
    server.program = processExe(base);
    server.stopped =
        close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
    server.args = std::move(args);
    found = std::move(server);
  }
  closedir(dir);
  return found;
}

// The fix of a volume that does not answer: its bv-vaultfs resumed when a
// signal stopped it, else the volume detached (lazily: a plain unmount of a
// filesystem that does not answer waits for it).
std::string stoppedVolumeFix(const DoctorEnvironment& env, const std::string& volume) {
  const std::optional<VolumeServer> server = vaultfsServing(env, volume);
  if (server && server->stopped) {
    return "kill -CONT " + std::to_string(server->pid) + "  # " +
           formatted(BV_TR("resumes the stopped bv-vaultfs that serves it; or unmount it: "
                           "fusermount3 -u -z %s"),
                     shellWord(volume).c_str());
  }
  return "fusermount3 -u -z " + shellWord(volume) + "  # " +
         (server ? formatted(BV_TR("unmounts it; the program that serves it (bv-vaultfs, pid %ld) "
                                   "has stopped answering"),
                             static_cast<long>(server->pid))
                 : std::string(BV_TR("unmounts it; the program that serves it has stopped "
                                     "answering")));
}

// The fix of a volume without a pin feed: mounted again by the same
// bv-vaultfs command line without --no-feed (in the background, as
// bv-vaultfs goes by default), when that is what serves it.
std::string noFeedFix(const DoctorEnvironment& env, const std::string& volume) {
  const std::optional<VolumeServer> server = vaultfsServing(env, volume);
  std::error_code ec;
  if (!server) {
    return BV_TR(
        "mount it again with a filesystem that serves the pin feed: bv-vaultfs does unless "
        "given --no-feed (man bv-vaultfs)");
  }
  // By its name when that finds the same program.
  const std::string found = programPath(env.programDirs, "bv-vaultfs");
  const std::string program =
      !found.empty() && std::filesystem::equivalent(found, server->program, ec)
          ? "bv-vaultfs"
          : shellWord(server->program);
  std::string line = "fusermount3 -u " + shellWord(volume) + " && " + program;
  for (const std::string& arg : server->args) {
    if (arg != "--no-feed" && arg != "-f" && arg != "--foreground" && arg != "-d" &&
        arg != "--debug") {
      line += " " + shellWord(arg);
    }
  }
  return line + "  # " + BV_TR("mounts it again with its feed");
}

// The fix when no volume is mounted: bv-vaultfs mounts a folder as a volume
// (installed first when it is not), or bv-finder demo shows the badges on
// volumes of its own.
std::string noVolumeFix(const DoctorEnvironment& env) {
  FixLine fix{
      "mkdir -p ~/BrindleVault ~/.local/share/brindle-vault/volume && bv-vaultfs "
      "~/.local/share/brindle-vault/volume ~/BrindleVault",
      BV_TR("a volume at ~/BrindleVault (man bv-vaultfs); or try the badges on demo volumes: "
            "bv-finder demo")};
  if (programPath(env.programDirs, "bv-vaultfs").empty()) {
    const FixLine install = packageInstallLine(env, BV_DOCTOR_VAULTFS_PACKAGE, true);
    fix.command = install.command + " && " + fix.command;
    fix.note += "; bv-vaultfs: " + install.note;
  }
  return fix.text();
}

void checkVolumes(const DoctorEnvironment& env, std::vector<DoctorCheck>* checks) {
  const ProcMountTable table(env.mountinfoPath);
  const std::vector<MountEntry> mounts = table.mountedVolumes();
  // Every mount point the table says may be a volume, asked on a thread of
  // its own: a filesystem that has stopped answering must not hang the
  // doctor, which is run to find out why badges do not show.
  std::vector<VolumeProber::Request> requests;
  for (size_t index = 0; index < mounts.size(); ++index) {
    const std::string& mountPoint = mounts[index].mountPoint;
    const MountPointKind kind = mountPointKindFromTable(mounts, index);
    if (kind == MountPointKind::kNotProductVolume ||
        std::find_if(requests.begin(), requests.end(), [&](const VolumeProber::Request& r) {
          return r.mountPoint == mountPoint;
        }) != requests.end()) {
      continue;
    }
    requests.push_back({mountPoint, [mountPoint, kind] { return findVolume(mountPoint, kind); }});
  }
  VolumeProber prober;
  const std::vector<VolumeProber::Result> results = prober.probe(requests, kVolumeDeadline);
  size_t count = 0;
  for (const VolumeProber::Result& result : results) {
    count += result.answer.value_or(kNotProductVolume) != kNotProductVolume ? 1 : 0;
  }
  if (count == 0 && std::none_of(results.begin(), results.end(),
                                 [](const VolumeProber::Result& r) { return !r.answer; })) {
    checks->push_back({"volumes", "", CheckOutcome::kProblem,
                       BV_TR("volumes: no Brindle Vault volume is mounted (badges show on its "
                             "volumes alone)"),
                       noVolumeFix(env)});
    return;
  }
  checks->push_back({"volumes", "", CheckOutcome::kOk,
                     formatted(BV_TRN("volumes: %zu Brindle Vault volume mounted",
                                      "volumes: %zu Brindle Vault volumes mounted", count),
                               count),
                     ""});
  for (size_t request = 0; request < requests.size(); ++request) {
    const std::string& volume = requests[request].mountPoint;
    const std::optional<int>& answer = results[request].answer;
    if (!answer) {
      checks->push_back({"volume", volume, CheckOutcome::kProblem,
                         formatted(BV_TR("volume %s: does not answer (its filesystem has "
                                         "stopped responding; nothing on it can show a badge)"),
                                   volume.c_str()),
                         stoppedVolumeFix(env, volume)});
    } else if (*answer == kPinFeed) {
      checks->push_back(
          {"volume", volume, CheckOutcome::kOk,
           formatted(BV_TR("volume %s: pin feed (badges follow changes at once)"), volume.c_str()),
           ""});
      checkVolumeHolders(env, mounts, volume, checks);
    } else if (*answer == kNoPinFeed) {
      checks->push_back({"volume", volume, CheckOutcome::kProblem,
                         formatted(BV_TR("volume %s: no pin feed (%s); badges follow changes "
                                         "only by polling, every %s s"),
                                   volume.c_str(), pinfeed::kFeedFileName, kPollingSeconds),
                         noFeedFix(env, volume)});
      checkVolumeHolders(env, mounts, volume, checks);
    }
  }
}

// ---- file managers --------------------------------------------------------

// Where `row`'s program is installed: the first of its names found in a
// folder of PATH; "" when none is.
std::string programPath(const FileManagerRow& row, const DoctorEnvironment& env) {
  for (const std::string& dir : env.programDirs) {
    for (const std::string& program : row.programs) {
      if (access((dir + "/" + program).c_str(), X_OK) == 0) {
        return dir + "/" + program;
      }
    }
  }
  return "";
}

bool installed(const FileManagerRow& row, const DoctorEnvironment& env) {
  return !programPath(row, env).empty();
}

// A KDE program loads plugins of its own KDE Frameworks generation only.
// Its generation is read off the libraries its installed program needs,
// the integration's off those its installed plugin files need (else the
// build's own): when they differ, the one problem of this file manager, for
// neither the folder it looks in nor anything else of the integration
// matters until it is built for that generation. True when it was found.
bool checkKdeGeneration(const FileManagerRow& row,
                        const DoctorEnvironment& env,
                        std::vector<DoctorCheck>* checks) {
  if (row.kdeGeneration == 0) {
    return false;
  }
  const std::string program = programPath(row, env);
  std::string why;
  const std::optional<std::vector<std::string>> programNeeds = neededLibraries(program, &why);
  const std::optional<int> programGeneration =
      programNeeds ? kdeGenerationOf(*programNeeds) : std::nullopt;
  if (!programGeneration) {
    checks->push_back(
        {"kde-generation", row.name, CheckOutcome::kSkipped,
         formatted(
             // TRANSLATORS: the file manager's name, its program's path, then why
             // (e.g. "it needs no KDE Frameworks or Qt library of one").
             BV_TR("%s: cannot tell which KDE Frameworks generation %s is built for (%s)"),
             row.name.c_str(), program.c_str(),
             programNeeds ? BV_TR("it needs no KDE Frameworks or Qt library of one") : why.c_str()),
         ""});
    return false;
  }
  int integration = row.kdeGeneration;
  std::string builtBy = BV_TR("this build of bv-finder");
  for (const std::string& file : row.pluginFiles) {
    std::string unused;
    const std::optional<std::vector<std::string>> needs = neededLibraries(file, &unused);
    if (const std::optional<int> generation = needs ? kdeGenerationOf(*needs) : std::nullopt) {
      integration = *generation;
      builtBy = file;
      break;
    }
  }
  if (integration == *programGeneration) {
    checks->push_back(
        {"kde-generation", row.name, CheckOutcome::kOk,
         // TRANSLATORS: the file manager's name, its program's path and its KDE
         // Frameworks generation (5 or 6).
         formatted(BV_TR("%s (%s) is a KDE Frameworks %d program, as its integration"),
                   row.name.c_str(), program.c_str(), *programGeneration),
         ""});
    return false;
  }
  checks->push_back({"kde-generation", row.name, CheckOutcome::kProblem,
                     // TRANSLATORS: the file manager's name, its program's path, its KDE
                     // Frameworks generation, the integration's, and what says so (a plugin
                     // file's path or "this build of bv-finder").
                     formatted(BV_TR("%s (%s) is a KDE Frameworks %d program, but its integration "
                                     "is built for KDE Frameworks %d (%s), which it does not load"),
                               row.name.c_str(), program.c_str(), *programGeneration, integration,
                               builtBy.c_str()),
                     row.rebuildFix != nullptr
                         ? row.rebuildFix(*programGeneration)
                         : packageInstallLine(env, row.package, true).text()});
  return true;
}

// Ignores case and surrounding blanks: " Off" becomes "off" and gives true. Anything not in the
// list, an empty value included, counts as switched on. The cast to unsigned char is needed
// because tolower is undefined for negative values.
bool isFalse(std::string value) {
  value.erase(0, value.find_first_not_of(" \t"));
  value.erase(value.find_last_not_of(" \t\r") + 1);
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == "false" || value == "off" || value == "no" || value == "0";
}

// `text` without the blanks at its ends.
std::string trimmed(std::string text) {
  // For text that is all blanks find_first_not_of gives npos and the whole string is erased; the
  // second search then gives npos too, and npos + 1 wraps to 0, which is a valid position. A
  // carriage return is removed at the end, so files with CRLF line ends read the same.
  text.erase(0, text.find_first_not_of(" \t"));
  text.erase(text.find_last_not_of(" \t\r") + 1);
  return text;
}

// The entry of kservicemenurc that switches the plugin `id` off: the file
// and its line; no file when it is switched on.
struct KdeServiceMenuEntry {
  std::string file;
  std::string line;
  bool locked = false;  // marked immutable there: no later file overrides it
  // A file that is there but could not be read, and why: then nothing is
  // known (`file` and `line` say nothing).
  std::string unreadable;
  std::string why;
};

// Reads kservicemenurc as KConfig does: the files of the system's folders
// (env.configDirs, the last one first) and then the user's, each later
// one overriding the entries of the ones before, the last entry of a key
// counting within a file; except that what a file marks immutable no later
// file changes: the whole file ([$i] alone before its first group), the
// group ([Show][$i]) or the key (key[$i]=value).
KdeServiceMenuEntry kdeServiceMenuSwitchedOff(const DoctorEnvironment& env, const std::string& id) {
  std::vector<std::string> files;
  for (auto dir = env.configDirs.rbegin(); dir != env.configDirs.rend(); ++dir) {
    files.push_back(*dir + "/kservicemenurc");
  }
  files.push_back(env.configHome + "/kservicemenurc");
  KdeServiceMenuEntry decided;
  for (const std::string& file : files) {
    if (decided.locked) {
      break;
    }
    const FileText read = readRegularFile(file, kConfigFileLimit);
    // A file this user may not read, KConfig does not read either.
    if (!read.text && !read.missing && read.error != EACCES) {
      return {"", "", false, file, read.why};
    }
    std::istringstream in(read.text.value_or(""));
    bool fileLocked = false;
    bool inShow = false;
    bool seenGroup = false;
    for (std::string line; std::getline(in, line);) {
      line = trimmed(line);
      if (line.empty() || line.starts_with("#")) {
        continue;
      }
      if (line.starts_with("[")) {
        if (!seenGroup && line == "[$i]") {
          fileLocked = true;
          continue;
        }
        seenGroup = true;
        const size_t close = line.find(']');
        inShow = line.substr(0, close + 1) == "[Show]" &&
                 (close + 1 == line.size() || line.substr(close + 1) == "[$i]");
        if (inShow && close + 1 < line.size()) {
          decided.locked = true;  // after this file
        }
        continue;
      }
      const size_t equals = line.find('=');
      if (!inShow || equals == std::string::npos) {
        continue;
      }
      std::string key = trimmed(line.substr(0, equals));
      bool keyLocked = false;
      if (key.ends_with("[$i]")) {
        keyLocked = true;
        key = trimmed(key.substr(0, key.size() - 4));
      }
      if (key != id) {
        continue;
      }
      const bool off = isFalse(line.substr(equals + 1));
      decided.file = off ? file : "";
      decided.line = off ? line : "";
      decided.locked = decided.locked || keyLocked;
    }
    if (fileLocked) {
      // KConfig reads no file after one that is immutable whole.
      decided.locked = true;
    }
  }
  return decided;
}

// Reaps `pid` once it has ended, looking until `deadline`; its wait status
// (-1 when it cannot be waited for), or nullopt when it still runs then.
std::optional<int> reapedBy(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return status;
    }
    if ((done < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      return done < 0 && errno == ECHILD ? std::optional<int>(-1) : std::nullopt;
    }
    // Only between the end of its output and its exit, a moment as a rule.
    poll(nullptr, 0, 5);
  }
}

// What `program` (found in env.programDirs) printed on standard output, at
// most 64 KiB; nullopt with `why` when it could not be run, failed, or did
// not end within env.programTimeout. It runs in a process group of its own,
// which is killed at the deadline: what it started ends with it.
std::optional<std::string> outputOf(const DoctorEnvironment& env,
                                    const std::string& program,
                                    std::vector<std::string> args,
                                    std::string* why) {
  const std::string path = programPath(env.programDirs, program);
  if (path.empty()) {
    *why = "not found";
    return std::nullopt;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *why = std::strerror(errno);
    return std::nullopt;
  }
  args.insert(args.begin(), path);
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    *why = std::string("cannot run it: ") + std::strerror(spawned);
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + env.programTimeout;
  std::string out;
  char buffer[4096];
  constexpr size_t kMaxOutput = 65536;
  // Read to the end, so that the program never waits on a full pipe.
  bool ended = false;
  // A program that writes without end is ended at the deadline all the same.
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd output = {fds[0], POLLIN, 0};
    const int ready = poll(&output, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      break;  // the deadline
    }
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ended = true;
      break;
    }
    out.append(buffer, std::min(static_cast<size_t>(n), kMaxOutput - out.size()));
  }
  close(fds[0]);
  std::optional<int> status = ended ? reapedBy(pid, deadline) : std::nullopt;
  if (!status) {
    kill(-pid, SIGKILL);
    // SIGKILL ends it at once unless it waits in the kernel; then it is
    // left to be reaped at this process's exit rather than waited for.
    (void)reapedBy(pid, std::chrono::steady_clock::now() + env.programTimeout);
    *why = "did not end within " + std::to_string(env.programTimeout.count()) + " ms";
    return std::nullopt;
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    *why = WIFEXITED(*status)     ? "exit status " + std::to_string(WEXITSTATUS(*status))
           : WIFSIGNALED(*status) ? "ended by signal " + std::to_string(WTERMSIG(*status))
                                  : "failed";
    return std::nullopt;
  }
  return out;
}

// The strings of the GSettings list `key` of `schema` (as gsettings prints
// it: ['a', "b'c"], or @as [] when empty); nullopt with `why` when it cannot
// be read.
std::optional<std::vector<std::string>> gsettingsList(const DoctorEnvironment& env,
                                                      const IntegrationSwitch& setting,
                                                      std::string* why) {
  const std::optional<std::string> list =
      outputOf(env, "gsettings", {"get", setting.schema, setting.key}, why);
  if (!list) {
    return std::nullopt;
  }
  std::vector<std::string> strings;
  for (size_t at = 0; at < list->size(); ++at) {
    const char quote = (*list)[at];
    if (quote != '\'' && quote != '"') {
      continue;
    }
    std::string text;
    for (++at; at < list->size() && (*list)[at] != quote; ++at) {
      if ((*list)[at] == '\\' && at + 1 < list->size()) {
        ++at;
      }
      text += (*list)[at];
    }
    strings.push_back(std::move(text));
  }
  return strings;
}

// The GSettings line that sets the list `strings` without `setting`'s id.
std::string gsettingsSwitchOnFix(const IntegrationSwitch& setting,
                                 const std::vector<std::string>& strings) {
  std::string list;
  for (const std::string& text : strings) {
    if (text == setting.id) {
      continue;
    }
    std::string item = "'";
    for (const char c : text) {
      item += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    }
    list += (list.empty() ? "" : ", ") + item + "'";
  }
  return "gsettings set " + setting.schema + " " + setting.key + " " +
         shellWord(list.empty() ? "@as []" : "[" + list + "]") + "  # " +
         BV_TR(setting.switchOnFix.c_str());
}

// The line that switches a KDE context-menu plugin on: its entry set to
// true in the user's kservicemenurc, which overrides the system's files
// (kwriteconfig of the KDE generation the plugins are built for); without
// that program, what to change by hand.
std::string kdeSwitchOnFix(const DoctorEnvironment& env,
                           const IntegrationSwitch& setting,
                           const std::string& userFile) {
  const std::string program =
      std::string("kwriteconfig") + (std::string_view(BV_DOCTOR_KF_SUBDIR) == "kf6" ? "6" : "5");
  if (programPath(env.programDirs, program).empty()) {
    return formatted(BV_TR("set %s=true under [Show] in %s; %s"), setting.id.c_str(),
                     userFile.c_str(), BV_TR(setting.switchOnFix.c_str()));
  }
  return program + " --file kservicemenurc --group Show --key " + setting.id + " true  # " +
         BV_TR(setting.switchOnFix.c_str());
}

// started is on the realtime clock, so that it can be compared with the change times of the plugin
// files.
struct RunningInstance {
  pid_t pid = 0;
  std::chrono::nanoseconds started{0};
};

// The oldest process of `uid` whose program has one of `programs`' names.
std::optional<RunningInstance> oldestInstance(const DoctorEnvironment& env,
                                              const std::vector<std::string>& programs) {
  DIR* dir = opendir(env.procRoot.c_str());
  if (dir == nullptr) {
    return std::nullopt;
  }
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  std::optional<RunningInstance> oldest;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string base = env.procRoot + "/" + name;
    if (processUid(base) != env.uid) {
      continue;
    }
    const std::string program = processProgram(base);
    if (std::find(programs.begin(), programs.end(), program) == programs.end()) {
      continue;
    }
    // Field 22 of stat, the start in clock ticks since boot; the name
    // (field 2) may hold blanks and parentheses, so count after its end.
    const std::string stat = readRegularFile(base + "/stat", kProcFileLimit).text.value_or("");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || ticksPerSecond <= 0) {
      continue;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long ticks = 0;
    bool read = true;
    for (int index = 3; index <= 22 && read; ++index) {
      read = static_cast<bool>(fields >> field);
    }
    if (!read) {
      continue;
    }
    ticks = std::strtoull(field.c_str(), nullptr, 10);
    const auto started =
        env.bootTime +
        std::chrono::nanoseconds(static_cast<int64_t>(
            ticks * 1000000000ull / static_cast<unsigned long long>(ticksPerSecond)));
    if (!oldest || started < oldest->started) {
      oldest = RunningInstance{static_cast<pid_t>(std::stol(name)), started};
    }
  }
  closedir(dir);
  return oldest;
}

void checkFileManagers(const DoctorEnvironment& env, std::vector<DoctorCheck>* checks) {
  std::string names;
  bool any = false;
  for (const FileManagerRow& row : env.fileManagers) {
    names += (names.empty() ? "" : ", ") + row.name;
    if (!installed(row, env)) {
      checks->push_back({"file-manager", row.name, CheckOutcome::kSkipped,
                         formatted(BV_TR("%s: not installed"), row.name.c_str()), ""});
      continue;
    }
    any = true;
    if (checkKdeGeneration(row, env, checks)) {
      continue;
    }
    // Installed where it looks; the newest file's change time is when the
    // integration was (last) installed.
    std::vector<std::string> missing;
    std::chrono::nanoseconds installedAt{0};
    for (const std::string& file : row.pluginFiles) {
      struct stat st {};
      if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        missing.push_back(file);
      } else {
        installedAt = std::max(installedAt, sinceEpoch(st.st_ctim));
      }
    }
    if (!missing.empty()) {
      std::string files;
      for (size_t i = 0; i < missing.size(); ++i) {
        files += (i == 0 ? "" : ", ") + missing[i];
      }
      // TRANSLATORS: the file manager's name (twice), then the missing files.
      std::string line =
          formatted(BV_TR("%s: integration not installed where %s looks: %s missing"),
                    row.name.c_str(), row.name.c_str(), files.c_str());
      checks->push_back({"integration", row.name, CheckOutcome::kProblem, line,
                         packageInstallLine(env, row.package, true).text()});
      continue;
    }
    checks->push_back({"integration", row.name, CheckOutcome::kOk,
                       formatted(BV_TR("%s: integration installed where %s looks"),
                                 row.name.c_str(), row.name.c_str()),
                       ""});
    for (const NeededFile& needed : row.neededFiles) {
      struct stat st {};
      if (stat(needed.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        checks->push_back({"needed-files", row.name, CheckOutcome::kProblem,
                           // TRANSLATORS: the file manager, what is missing (see
                           // its own text), its path.
                           formatted(BV_TR("%s: %s missing: %s"), row.name.c_str(),
                                     BV_TR(needed.what.c_str()), needed.path.c_str()),
                           packageInstallLine(env, needed.package, false).text()});
      }
    }

    if (row.integrationSwitch.kind == IntegrationSwitch::Kind::kKdeServiceMenu) {
      const KdeServiceMenuEntry off = kdeServiceMenuSwitchedOff(env, row.integrationSwitch.id);
      if (!off.unreadable.empty()) {
        checks->push_back({"switched-off", row.name, CheckOutcome::kSkipped,
                           formatted(BV_TR("%s: cannot tell whether the Brindle Vault context "
                                           "menu is switched off (%s: %s)"),
                                     row.name.c_str(), off.unreadable.c_str(), off.why.c_str()),
                           ""});
      } else if (!off.file.empty()) {
        const std::string userFile = env.configHome + "/kservicemenurc";
        checks->push_back({"switched-off", row.name, CheckOutcome::kProblem,
                           formatted(BV_TR("%s: the Brindle Vault context menu is switched off "
                                           "(%s, [Show] %s)"),
                                     row.name.c_str(), off.file.c_str(), off.line.c_str()),
                           off.locked ? formatted(BV_TR("as root, delete the line %s from %s "
                                                        "(marked immutable there, no user "
                                                        "setting overrides it)"),
                                                  off.line.c_str(), off.file.c_str())
                                      : kdeSwitchOnFix(env, row.integrationSwitch, userFile)});
      } else {
        checks->push_back({"switched-off", row.name, CheckOutcome::kOk,
                           formatted(BV_TR("%s: integration switched on"), row.name.c_str()), ""});
      }
    }

    if (row.integrationSwitch.kind == IntegrationSwitch::Kind::kGSettingsList) {
      const IntegrationSwitch& setting = row.integrationSwitch;
      const std::string where = setting.schema + " " + setting.key;
      std::string why;
      const std::optional<std::vector<std::string>> list = gsettingsList(env, setting, &why);
      const std::optional<bool> off =
          list ? std::optional<bool>(std::find(list->begin(), list->end(), setting.id) !=
                                     list->end())
               : std::nullopt;
      if (!off) {
        checks->push_back({"switched-off", row.name, CheckOutcome::kSkipped,
                           formatted(BV_TR("%s: cannot tell whether it is switched off "
                                           "(gsettings get %s: %s)"),
                                     row.name.c_str(), where.c_str(), why.c_str()),
                           ""});
      } else if (*off) {
        checks->push_back({"switched-off", row.name, CheckOutcome::kProblem,
                           formatted(BV_TR("%s: the Brindle Vault extension is switched off "
                                           "(%s names %s)"),
                                     row.name.c_str(), where.c_str(), setting.id.c_str()),
                           gsettingsSwitchOnFix(setting, *list)});
      } else {
        checks->push_back({"switched-off", row.name, CheckOutcome::kOk,
                           formatted(BV_TR("%s: integration switched on"), row.name.c_str()), ""});
      }
    }

    const std::optional<RunningInstance> instance = oldestInstance(env, row.programs);
    if (instance && instance->started < installedAt) {
      checks->push_back(
          {"restart", row.name, CheckOutcome::kProblem,
           // TRANSLATORS: the file manager, when it started, its
           // process id, when the integration was installed.
           formatted(BV_TR("%s: running since %s (pid %ld), before the "
                           "integration was installed at %s; it loads plugins "
                           "only as it starts"),
                     row.name.c_str(), timeOfDay(instance->started).c_str(),
                     static_cast<long>(instance->pid), timeOfDay(installedAt).c_str()),
           BV_TR(row.restartFix.c_str())});
    } else {
      checks->push_back({"restart", row.name, CheckOutcome::kOk,
                         instance ? formatted(BV_TR("%s: running since after the integration "
                                                    "was installed"),
                                              row.name.c_str())
                                  : formatted(BV_TR("%s: not running; it loads the integration "
                                                    "as it starts"),
                                              row.name.c_str()),
                         ""});
    }
  }
  if (!any) {
    checks->push_back(
        {"file-managers", "", CheckOutcome::kProblem,
         formatted(BV_TR("file managers: none with a Brindle Vault integration is installed (%s)"),
                   names.c_str()),
         "sudo apt-get install " BV_DOCTOR_DOLPHIN_PACKAGE "  # " +
             // TRANSLATORS: the packages of the other four file managers.
             formatted(BV_TR("Dolphin with its Brindle Vault integration; or %s, %s, %s or %s for "
                             "another file manager"),
                       BV_DOCTOR_NAUTILUS_PACKAGE, BV_DOCTOR_NEMO_PACKAGE, BV_DOCTOR_CAJA_PACKAGE,
                       BV_DOCTOR_THUNAR_PACKAGE)});
  }
}

// ---- the system -----------------------------------------------------------

// The closing line: the release, and the version of each installed file
// manager by its package (dpkg-query, held to the programs' deadline), so
// that a report says what it was made on. Never a problem.
void checkSystem(const DoctorEnvironment& env, std::vector<DoctorCheck>* checks) {
  std::string system = "an unknown system";
  const FileText release = readRegularFile(env.osReleasePath, 64 * 1024);
  std::istringstream lines(release.text.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("PRETTY_NAME=")) {
      std::string value = line.substr(std::strlen("PRETTY_NAME="));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      system = value.empty() ? system : value;
    }
  }
  std::string versions;
  for (const FileManagerRow& row : env.fileManagers) {
    if (row.programs.empty() || !installed(row, env)) {
      continue;
    }
    std::string package = row.programs.front();
    std::transform(package.begin(), package.end(), package.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string why;
    const std::optional<std::string> version =
        outputOf(env, "dpkg-query", {"-W", "-f=${Version}", package}, &why);
    versions += (versions.empty() ? "; " : ", ") + row.name;
    if (version && !version->empty() && version->find('\n') == std::string::npos) {
      versions += " " + *version;
    }
    if (row.name == "Dolphin") {
      versions += std::string(" (its integration built for KDE Frameworks ") +
                  (std::string_view(BV_DOCTOR_KF_SUBDIR) == "kf6" ? "6" : "5") + ")";
    }
  }
  checks->push_back({"system", "", CheckOutcome::kOk,
                     formatted(BV_TR("system: %s%s"), system.c_str(), versions.c_str()), ""});
}

// ---- icons ----------------------------------------------------------------

// `service`: bv-finderd's process id when it answered, else 0.
void checkIcons(const DoctorEnvironment& env, pid_t service, std::vector<DoctorCheck>* checks) {
  const std::string theme = env.dataHome + "/icons/hicolor";
  std::vector<std::string> missing;
  for (const std::string& state : pinningStates()) {
    for (const int size : finderd::kBadgeIconSizes) {
      const std::string path = theme + "/" + std::to_string(size) + "x" + std::to_string(size) +
                               "/emblems/" + finderd::badgeIconName(state) + ".png";
      struct stat st {};
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        missing.push_back(path);
      }
    }
  }
  if (env.dataHome.empty() || !missing.empty()) {
    const std::string line =
        env.dataHome.empty()
            ? std::string(BV_TR("icons: no data folder (XDG_DATA_HOME and HOME are unset)"))
            // TRANSLATORS: the count, the icon theme's folder, one missing file.
            : formatted(BV_TRN("icons: %zu emblem-bv-* icon file missing from %s, e.g. %s",
                               "icons: %zu emblem-bv-* icon files missing from %s, e.g. %s",
                               missing.size()),
                        missing.size(), theme.c_str(), missing.front().c_str());
    checks->push_back({"icons", "", CheckOutcome::kProblem, line,
                       service > 0 ? "kill " + std::to_string(service) + "  # " +
                                         BV_TR("ends bv-finderd, which writes them as it starts; "
                                               "the session bus starts it again at the next call "
                                               "(bv-finder doctor)")
                                   : BV_TR("bv-finderd writes them as it starts: end it, then run "
                                           "bv-finder doctor again (the session bus starts it)")});
    return;
  }
  checks->push_back({"icons", "", CheckOutcome::kOk,
                     formatted(BV_TR("icons: every emblem-bv-* icon is in %s"), theme.c_str()),
                     ""});
}

// These words are the "status" values of the JSON output, so changing one changes what scripts
// read. The final return is for a value outside the enumeration.
const char* outcomeName(CheckOutcome outcome) {
  switch (outcome) {
    case CheckOutcome::kOk:
      return "ok";
    case CheckOutcome::kProblem:
      return "problem";
    case CheckOutcome::kSkipped:
      return "skipped";
  }
  return "?";
}

}  // namespace

// Gathers what the checks need from variables, clocks and the user ID, so that they can also run
// on an environment filled in by other means. Variables that are unset or unusable fall back to
// defaults; a field without a default stays empty, and the check that uses it reports that.
DoctorEnvironment DoctorEnvironment::fromProcess() {
  DoctorEnvironment env;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable is treated as unset. The socket in the runtime folder is used only if it
  // exists; otherwise busAddress stays empty, and the bus check explains why.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      address != nullptr && address[0] != '\0') {
    env.busAddress = address;
  } else if (isAbsolute(runtime) && access((std::string(runtime) + "/bus").c_str(), F_OK) == 0) {
    // Where sd-bus and libdbus look without the variable.
    env.busAddress = std::string("unix:path=") + runtime + "/bus";
  }
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); isAbsolute(config)) {
    env.configHome = config;
  } else if (const std::string home = homeDirectory(); !home.empty()) {
    env.configHome = home + "/.config";
  }
  // As the XDG Base Directory rules have it: absolute entries only.
  const char* configDirs = std::getenv("XDG_CONFIG_DIRS");
  const std::string dirList =
      configDirs != nullptr && configDirs[0] != '\0' ? configDirs : "/etc/xdg";
  // min turns "no further colon" into the end of the string. For "/a:b:/c" the pieces are "/a",
  // "b" and "/c"; "b" is dropped as relative, and start becomes 8, past the length of 7, which
  // ends the loop.
  for (size_t start = 0; start <= dirList.size();) {
    const size_t end = std::min(dirList.find(':', start), dirList.size());
    if (const std::string dir = dirList.substr(start, end - start); dir.starts_with("/")) {
      env.configDirs.push_back(dir);
    }
    start = end + 1;
  }
  // The same folder bv-finderd installs the icons into.
  env.dataHome = finderd::badgeIconDirsFromEnvironment().dataHome;
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  // Split in the same way, but relative entries stay and only empty ones are dropped:
  // "/usr/bin::/bin" gives two folders.
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    if (end > start) {
      env.programDirs.push_back(dirs.substr(start, end - start));
    }
    start = end + 1;
  }
  env.uid = getuid();
  timespec real{};
  timespec boot{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  // The instant of boot on the realtime clock, to which oldestInstance adds a process's start
  // ticks. CLOCK_BOOTTIME also runs during suspend, so sleeping does not shift the result.
  env.bootTime = sinceEpoch(real) - sinceEpoch(boot);
  env.fileManagers = defaultFileManagers();
  return env;
}

std::vector<DoctorCheck> runDoctor(const DoctorEnvironment& env) {
  std::vector<DoctorCheck> checks;
  const pid_t service = checkBusAndService(env, &checks);
  checkVolumes(env, &checks);
  checkFileManagers(env, &checks);
  // After the service: starting it installs the icons.
  checkIcons(env, service, &checks);
  checkSystem(env, &checks);
  return checks;
}

// Skipped checks leave the status at 0, and so does an empty list. doctorJson takes its "ok" from
// here, so the two cannot disagree.
int doctorExitStatus(const std::vector<DoctorCheck>& checks) {
  return std::any_of(checks.begin(), checks.end(),
                     [](const DoctorCheck& c) { return c.outcome == CheckOutcome::kProblem; })
             ? 1
             : 0;
}

std::string doctorText(const std::vector<DoctorCheck>& checks, bool color) {
  std::string text;
  size_t problems = 0;
  for (const DoctorCheck& check : checks) {
    const char* mark = "ok  ";
    const char* paint = "\033[32m";
    if (check.outcome == CheckOutcome::kProblem) {
      mark = "FAIL";
      paint = "\033[1;31m";
      ++problems;
    } else if (check.outcome == CheckOutcome::kSkipped) {
      mark = "--  ";
      paint = "\033[2m";
    }
    text += color ? std::string(paint) + mark + "\033[0m" : std::string(mark);
    text += "  " + terminalSafe(check.line) + "\n";
    if (!check.fix.empty()) {
      text += formatted(BV_TR("      fix: %s\n"), terminalSafe(check.fix).c_str());
    }
  }
  text += problems == 0
              ? std::string(BV_TR("No problem found.\n"))
              : formatted(BV_TRN("%zu problem found: badges may not show until it is fixed.\n",
                                 "%zu problems found: badges may not show until they are fixed.\n",
                                 problems),
                          problems);
  return text;
}

// Builds one object on a single line; an empty list gives {"ok":true,"checks":[]}. Keys are
// present in every entry, with an empty string where there is no subject or fix, so a reader need
// not test for them.
std::string doctorJson(const std::vector<DoctorCheck>& checks) {
  std::string json = std::string("{\"ok\":") + (doctorExitStatus(checks) == 0 ? "true" : "false") +
                     ",\"checks\":[";
  for (size_t i = 0; i < checks.size(); ++i) {
    const DoctorCheck& c = checks[i];
    json += (i == 0 ? "{" : ",{");
    json += "\"check\":" + jsonString(c.check) + ",\"subject\":" + jsonString(c.subject) +
            ",\"status\":" + jsonString(outcomeName(c.outcome)) +
            ",\"line\":" + jsonString(c.line) + ",\"fix\":" + jsonString(c.fix) + "}";
  }
  return json + "]}\n";
}

// Returns 2 for a bad command line, otherwise 0 or 1 from the checks. Stray arguments are refused
// before runDoctor, because running the checks can start the service.
int doctorCommand(const CommandLine& line) {
  if (!line.positional.empty()) {
    std::fprintf(stderr,
                 "bv-finder doctor: unexpected argument '%s' (see bv-finder doctor --help)\n",
                 terminalSafe(line.positional.front()).c_str());
    return 2;
  }
  const std::vector<DoctorCheck> checks = runDoctor(DoctorEnvironment::fromProcess());
  // Colour is considered for the text form alone; the JSON stays free of escape codes even on a
  // terminal.
  const std::string out =
      line.has("--json") ? doctorJson(checks) : doctorText(checks, stdoutWantsColor());
  std::fputs(out.c_str(), stdout);
  return doctorExitStatus(checks);
}

}  // namespace bv::host
