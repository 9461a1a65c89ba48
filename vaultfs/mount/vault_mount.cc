/*
 * Runs a bv-vaultfs process as a child and manages the mount it serves, from a new temporary
 * directory to the removal of that directory. The constructor sweeps dead mounts and lays out the
 * directory, mount() forks the filesystem and polls until it answers, and unmount() and
 * waitForExit() undo the two halves separately. The child's pid and exit status are the shared
 * state: a set pid without a status means a child not yet collected, which blocks another mount().
 * Whether something is mounted is never stored but read afresh from the mount table. Failures come
 * back mostly as text, with an empty string for success.
 */
#include "vaultfs/mount/vault_mount.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "vaultfs/control_protocol.h"
#include "vaultfs/mountinfo.h"

extern char** environ;

namespace bv::vaultfs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The type the mount table must show for a mount to count as this one's; both isMounted() and the
// sweep compare against it.
constexpr char kFsType[] = "fuse.bv-vaultfs";
constexpr char kSource[] = "brindleVault";
constexpr auto kPollInterval = 10ms;
// Beside the mount point: the pid of the process whose helper made it.
constexpr char kOwnerFile[] = "owner";

std::optional<std::filesystem::path> findInPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    // An empty PATH entry gives just the program name, which is looked up in the current
    // directory. With "/usr/bin:/bin" the first round takes "/usr/bin", the second finds no colon,
    // takes "/bin" and empties `dirs`, which ends the loop.
    const std::filesystem::path candidate =
        std::filesystem::path(std::string(dirs.substr(0, colon))) / program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

int decodeStatus(int status) {
  // Folds both ways of ending into one number, as shells do: exit code 3 stays 3, death by SIGKILL
  // (9) becomes 137. The status must be that of a process that has ended.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a helper program with its output discarded; its exit status, or -1
// when it could not be run or did not end within `timeout` (then killed).
int runQuietly(const std::vector<std::string>& command, std::chrono::milliseconds timeout) {
  std::vector<char*> argv;
  for (const std::string& arg : command) {
    // The pointers borrow from `command`, which outlives the call; the cast only satisfies the
    // signature, as posix_spawnp does not change the strings.
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Returns the error number itself instead of setting errno, and searches PATH for the program.
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return -1;
  }
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Waits for this one pid only, so other children of the test program are not collected by
    // mistake. The deadline is checked after it, so even a zero timeout looks once.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return decodeStatus(status);
    }
    if (done < 0 && errno != EINTR) {
      return -1;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

std::filesystem::path VaultMount::binary() {
  // An installed program (bv-finder in /usr/bin) has bv-vaultfs beside it;
  // the build tree's programs and tests have the one built there.
  std::error_code ec;
  const std::filesystem::path beside =
      std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "bv-vaultfs";
  // `ec` is tested first: when the link cannot be read, `beside` is the bare name "bv-vaultfs" and
  // would be looked up in the current directory.
  if (!ec && ::access(beside.c_str(), X_OK) == 0) {
    return beside;
  }
  return BV_VAULTFS_BINARY;
}

bool VaultMount::fuseRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::string VaultMount::unavailableReason() {
  if (::access(binary().c_str(), X_OK) != 0) {
    return "bv-vaultfs is not built at " + binary().string();
  }
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) {
    // Saved at once, because building the message may change errno.
    const int openError = errno;
    std::string why =
        std::string("FUSE is unavailable: cannot open /dev/fuse: ") + std::strerror(openError);
    if (openError == EACCES || openError == EPERM) {
      // Debian's fuse3 lets every user open it; some containers do not.
      why += " (as root, `chmod 0666 /dev/fuse` lets users mount, as Debian sets it up)";
    }
    return why;
  }
  ::close(fuse);
  if (!findInPath("fusermount3")) {
    return "FUSE is unavailable: fusermount3 is not installed (Debian package fuse3)";
  }
  return {};
}

int VaultMount::sweepDeadMounts() {
  const std::string prefix = (std::filesystem::temp_directory_path() / "bv-vaultfs-").string();
  int swept = 0;
  for (const MountEntry& entry : readMountInfo()) {
    const std::filesystem::path mountPoint(entry.mountPoint);
    // statvfs always reaches the filesystem (attributes may come from cache).
    struct statvfs st {};
    // The order matters: cheap tests keep statvfs away from unrelated mounts, and errno means
    // something only right after statvfs failed. A mount that answers, or fails in another way
    // than ENOTCONN, is left alone.
    if (entry.typeName != kFsType || !entry.mountPoint.starts_with(prefix) ||
        mountPoint.filename() != "mnt" || ::statvfs(entry.mountPoint.c_str(), &st) == 0 ||
        errno != ENOTCONN) {
      continue;
    }
    // The helper's process wrote its pid beside the mount point; one that
    // still runs (other than this one) keeps its mount. A missing or
    // unreadable file is an older helper's, swept as before.
    pid_t owner = 0;
    std::ifstream(mountPoint.parent_path() / kOwnerFile) >> owner;
    // Signal 0 sends nothing and only asks whether the pid exists; EPERM means it does, under
    // another user. The test for a positive pid also matters because kill() takes 0 and negative
    // numbers as process groups.
    if (owner > 0 && owner != ::getpid() && (::kill(owner, 0) == 0 || errno == EPERM)) {
      continue;
    }
    // The directory goes only after the mount was detached; if that fails, both stay for a later
    // sweep.
    if (runQuietly({"fusermount3", "-u", "-z", entry.mountPoint}, 10s) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(mountPoint.parent_path(), ignored);
      ++swept;
    }
  }
  return swept;
}

VaultMount::VaultMount(VaultMountOptions options) : options_(std::move(options)) {
  sweepDeadMounts();
  std::string pattern = (std::filesystem::temp_directory_path() / "bv-vaultfs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::filesystem::filesystem_error("mkdtemp", pattern,
                                            std::error_code(errno, std::generic_category()));
  }
  // The mount table lists resolved paths and isMounted() looks for this exact string, so a
  // temporary directory reached through a symlink must be resolved here.
  directory_ = std::filesystem::canonical(pattern);
  backing_ = directory_ / "backing";
  mountPoint_ = directory_ / "mnt";
  controlSocket_ = directory_ / "control.sock";
  std::filesystem::create_directory(backing_);
  std::filesystem::create_directory(mountPoint_);
  // Written before any mount() can run, so a sweep in another process finds the owner as soon as
  // the mount exists.
  std::ofstream(directory_ / kOwnerFile) << ::getpid() << "\n";
}

VaultMount::~VaultMount() {
  cleanUp();
}

std::filesystem::path VaultMount::path(std::string_view relative) const {
  // Joining an empty path would add a trailing slash. `relative` must not begin with a slash,
  // since an absolute right side replaces the mount point altogether.
  return relative.empty() ? mountPoint_ : mountPoint_ / relative;
}

std::filesystem::path VaultMount::backingPath(std::string_view relative) const {
  return relative.empty() ? backing_ : backing_ / relative;
}

std::filesystem::path VaultMount::feedPath() const {
  return mountPoint_ / ".zq-pinfeed";
}

bool VaultMount::isMounted() const {
  // Only the topmost entry counts: with another filesystem mounted over this one, the answer is
  // false.
  const std::optional<MountEntry> top = topMountAt(readMountInfo(), mountPoint_.string());
  return top && top->typeName == kFsType;
}

std::string VaultMount::mount(std::chrono::milliseconds timeout) {
  // After unmount(), waitForExit() must have collected the old process before a new mount() gets
  // past this check.
  if (pid_ > 0 && !exitStatus_) {
    return "bv-vaultfs already runs (pid " + std::to_string(pid_) + ")";
  }
  std::vector<std::string> args{binary().string(),    backing_.string(),
                                mountPoint_.string(), "--foreground",
                                "--delay-ms",         std::to_string(options_.delay.count()),
                                "--control",          controlSocket_.string()};
  if (options_.feedQueue) {
    args.insert(args.end(), {"--feed-queue", std::to_string(*options_.feedQueue)});
  }
  if (!options_.feed) {
    args.emplace_back("--no-feed");
  }
  args.insert(args.end(), options_.extraArguments.begin(), options_.extraArguments.end());
  // Pointers are taken only once `args` is complete, as a later insertion could move the strings.
  // It is also done before the fork, because the child must not allocate.
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    return std::string("fork: ") + std::strerror(errno);
  }
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec. A process group of
    // its own keeps the terminal's Ctrl-C away from the filesystem: the
    // program that mounted it unmounts it as part of its own clean-up.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died between fork and prctl would never trigger the death signal; a changed
    // parent pid reveals that case.
    if (::getppid() != parent) {
      ::_exit(127);  // the test died already
    }
    // The signal mask survives fork and exec, so a SIGTERM blocked in the calling thread would
    // otherwise stay blocked in the filesystem.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(child, child);  // also here, so that it holds before any signal comes
  pid_ = child;
  exitStatus_.reset();

  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Checked before the mount, so that an early exit is reported at once instead of after the
    // whole timeout.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exitStatus_ = decodeStatus(status);
      return "bv-vaultfs exited with status " + std::to_string(*exitStatus_) +
             " before the mount was ready";
    }
    if (isMounted()) {
      char value[8];
      // Being in the mount table is not enough; the filesystem must also answer a request. Only
      // success counts, the value is not read, and one longer than 8 bytes would fail with ERANGE.
      if (::getxattr(mountPoint_.c_str(), "user.bv.fuseReady", value, sizeof(value)) >= 0) {
        const auto top = topMountAt(readMountInfo(), mountPoint_.string());
        if (top && top->source == kSource) {
          return {};
        }
        return "mounted from \"" + (top ? top->source : std::string()) + "\", not brindleVault";
      }
    }
    if (Clock::now() >= deadline) {
      // The child keeps running and stays recorded, so another mount() is refused until it has
      // ended; cleanUp() ends it at the latest.
      return "the mount was not ready within " + std::to_string(timeout.count()) + " ms";
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string VaultMount::unmount(std::chrono::milliseconds timeout) {
  if (!isMounted()) {
    return "not mounted";
  }
  const std::string where = mountPoint_.string();
  // Each command runs only if the one before failed, and each gets the full timeout, as does the
  // wait below: with 10 s the call can take about 40 s.
  if (runQuietly({"fusermount3", "-u", where}, timeout) != 0 &&
      runQuietly({"fusermount3", "-u", "-z", where}, timeout) != 0 &&
      runQuietly({"umount", "-l", where}, timeout) != 0) {
    return "could not unmount " + where;
  }
  const auto deadline = Clock::now() + timeout;
  while (isMounted()) {
    if (Clock::now() >= deadline) {
      return where + " is still mounted";
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return {};
}

std::optional<int> VaultMount::waitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) {
    return std::nullopt;
  }
  // A process can be collected only once, so later calls answer from the stored status.
  if (exitStatus_) {
    return exitStatus_;
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exitStatus_ = decodeStatus(status);
      return exitStatus_;
    }
    if (done < 0 && errno != EINTR) {
      return std::nullopt;
    }
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string VaultMount::control(std::string_view command) const {
  return vaultfs::sendControlCommand(controlSocket_.string(), command);
}

void VaultMount::cleanUp() {
  if (isMounted()) {
    unmount();
  }
  // Unmounting normally makes the process end by itself, hence the 10 s of patience before SIGTERM
  // and 5 s more before SIGKILL.
  if (pid_ > 0 && !exitStatus_) {
    if (!waitForExit(10s)) {
      ::kill(pid_, SIGTERM);
      if (!waitForExit(5s)) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exitStatus_ = decodeStatus(status);
      }
    }
  }
  // A filesystem that had to be killed can leave a dead mount behind, so the table is asked again.
  if (isMounted()) {
    runQuietly({"fusermount3", "-u", "-z", mountPoint_.string()}, 10s);
  }
  if (!isMounted()) {  // never delete through a live mount
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

std::string VaultMount::statusValue(std::string_view key) const {
  // The added spaces let the first and last fields match like the others and stop a key from
  // matching the tail of a longer one. For key "n" and reply "ok n=12", the match is at 3, the
  // value starts at 3 + 1 + 2 = 6 and ends before the space at 8: "12".
  const std::string reply = " " + control("status") + " ";
  const size_t at = reply.find(" " + std::string(key) + "=");
  if (at == std::string::npos) {
    return {};
  }
  const size_t start = at + key.size() + 2;
  return reply.substr(start, reply.find(' ', start) - start);
}

}  // namespace bv::vaultfs
