/*
 * Resolves the volume argument to an entry of the mount table, asks a running service over D-Bus
 * to let go of it, then runs an unmount helper as a child process. The table is read once, before
 * anything changes; the entry picked from it decides which helper runs and later identifies the
 * holders. The release has to come before the helper, since files the service still has open would
 * keep the volume busy. A failed release is reported but does not stop the attempt: from there on
 * the helper's exit status decides between 0 and 1.
 */
#include "host/unmount.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bus/bus_interface.h"
#include "host/volume_holders.h"
#include "platform/i18n.h"
#include "platform/mount_table.h"
#include "platform/terminal_text.h"
#include "volumes/volume_identification.h"

extern char** environ;

namespace bv::host {
namespace {

// Owns the connection, so each return of releaseVolumeInService closes it. The unref accepts the
// null it starts with, which covers a connection that could not be opened.
struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};

// Runs `argv` and waits: its exit status (-1 when it could not be run), and
// what it wrote on standard error.
int run(const std::vector<std::string>& argv, std::string* errors) {
  // O_CLOEXEC keeps both pipe ends out of the started program; the duplicate placed on
  // STDERR_FILENO does not carry the flag and stays open there.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    *errors = std::strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    // These pointers borrow from `argv`, which must stay unchanged until the spawn has returned.
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must be closed before reading: while it is open, read never
  // reports end of file and the loop below would not finish.
  close(pipeFds[1]);
  // posix_spawnp returns the error number itself, so the text comes from `spawned` and not from
  // errno.
  if (spawned != 0) {
    close(pipeFds[0]);
    *errors = argv[0] + ": " + std::strerror(spawned);
    return -1;
  }
  char buffer[1024];
  // Read to the end before waitpid: a child that fills the pipe blocks until someone reads, so
  // waiting for its exit first could hang both.
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    errors->append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!errors->empty() && errors->back() == '\n') {
    errors->pop_back();
  }
  // A child ended by a signal has no exit status and counts as -1, the same as one that never ran.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Connects, asks the bus whether the service's name has an owner, then calls ReleaseVolume.
// Failing in the first two steps gives nullopt; failing after them gives false with `error`
// filled. When the service itself answers no, the result is false and `error` stays untouched,
// which is how unmountCommand chooses between its two messages.
std::optional<bool> releaseVolumeInService(const std::string& busAddress,
                                           const std::string& volume,
                                           std::string* error) {
  Bus connection;
  int r = 0;
  if (busAddress.empty()) {
    r = sd_bus_open_user(&connection.bus);
  } else {
    r = sd_bus_new(&connection.bus);
    if (r >= 0) {
      r = sd_bus_set_address(connection.bus, busAddress.c_str());
    }
    if (r >= 0) {
      // Makes sd-bus introduce itself to a message bus when it starts; with a plain address it
      // would otherwise take the other end for a direct peer.
      r = sd_bus_set_bus_client(connection.bus, 1);
    }
    if (r >= 0) {
      r = sd_bus_start(connection.bus);
    }
  }
  if (r < 0) {
    return std::nullopt;  // no bus, so no service
  }
  // Only a running service holds anything: the call must not start one.
  sd_bus_message* reply = nullptr;
  sd_bus_error failure{};
  int hasOwner = 0;
  r = sd_bus_call_method(connection.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &failure, &reply, "s",
                         bus::kServiceName);
  if (r >= 0) {
    r = sd_bus_message_read(reply, "b", &hasOwner);
  }
  sd_bus_error_free(&failure);
  reply = sd_bus_message_unref(reply);
  if (r < 0 || hasOwner == 0) {
    return std::nullopt;
  }
  sd_bus_message* call = nullptr;
  r = sd_bus_message_new_method_call(connection.bus, &call, bus::kServiceName, bus::kObjectPath,
                                     bus::kInterfaceName, "ReleaseVolume");
  if (r >= 0) {
    // The service may exit between the question above and this call, and the bus could then start
    // it again to deliver the message.
    r = sd_bus_message_set_auto_start(call, 0);
  }
  if (r >= 0) {
    // Sent as bytes because a Linux path may hold any bytes but null, while a D-Bus string must be
    // valid UTF-8.
    r = sd_bus_message_append_array(call, 'y', volume.data(), volume.size());
  }
  if (r >= 0) {
    // sd_bus_call counts in microseconds: 5000 ms become 5000000.
    r = sd_bus_call(connection.bus, call, static_cast<uint64_t>(kReleaseTimeout.count()) * 1000,
                    &failure, &reply);
  }
  sd_bus_message_unref(call);
  int released = 0;
  if (r >= 0) {
    r = sd_bus_message_read(reply, "b", &released);
  }
  if (r < 0) {
    *error = failure.message != nullptr ? failure.message : std::strerror(-r);
    sd_bus_error_free(&failure);
    sd_bus_message_unref(reply);
    return false;
  }
  sd_bus_error_free(&failure);
  sd_bus_message_unref(reply);
  return released != 0;
}

int unmountCommand(const CommandLine& line) {
  if (line.positional.size() != 1) {
    std::fputs(BV_TR("bv-finder unmount: name one volume (see bv-finder unmount --help)\n"),
               stderr);
    return 2;
  }
  // The path as written, made absolute by name alone: nothing is asked of
  // the volume's filesystem, which may not answer.
  std::filesystem::path given = line.positional.front();
  if (given.is_relative()) {
    std::error_code error;
    given = std::filesystem::current_path(error) / given;
  }
  std::string volume = given.lexically_normal().string();
  // Normalizing keeps a final slash, which the comparison with the mount points would not match:
  // "/mnt/./vault/" becomes "/mnt/vault/" and then "/mnt/vault". The size check leaves "/" whole.
  while (volume.size() > 1 && volume.back() == '/') {
    volume.pop_back();
  }
  const ProcMountTable table;
  const std::vector<MountEntry> mounts = table.mountedVolumes();
  std::optional<size_t> found;
  for (size_t index = 0; index < mounts.size(); ++index) {
    if (mounts[index].mountPoint == volume) {
      found = index;  // the last one is the one on top
    }
  }
  if (!found) {
    std::fprintf(stderr, BV_TR("bv-finder unmount: %s is not a mount point\n"),
                 terminalSafe(volume).c_str());
    return 1;
  }
  const MountEntry mount = mounts[*found];
  if (mountPointKindFromTable(mounts, *found) == MountPointKind::kNotProductVolume) {
    std::fprintf(stderr, BV_TR("bv-finder unmount: %s is not a Brindle Vault volume\n"),
                 terminalSafe(volume).c_str());
    return 1;
  }

  std::string releaseError;
  const std::optional<bool> released = releaseVolumeInService("", volume, &releaseError);
  // nullopt passes silently, as there was no service to ask.
  if (released && !*released) {
    if (releaseError.empty()) {
      std::fprintf(stderr, BV_TR("bv-finder unmount: bv-finderd could not let go of %s\n"),
                   terminalSafe(volume).c_str());
    } else {
      std::fprintf(stderr, BV_TR("bv-finder unmount: bv-finderd could not let go of %s: %s\n"),
                   terminalSafe(volume).c_str(), terminalSafe(releaseError).c_str());
    }
  }

  std::string errors;
  const bool fuse = mount.typeName.starts_with("fuse");
  const int status = run(fuse ? std::vector<std::string>{"fusermount3", "-u", volume}
                              : std::vector<std::string>{"umount", volume},
                         &errors);
  if (status == 0) {
    std::printf(BV_TR("unmounted %s\n"), terminalSafe(volume).c_str());
    return 0;
  }
  const std::vector<VolumeHolder> holders = volumeHolders(mount);
  if (!holders.empty()) {
    std::fprintf(stderr,
                 // TRANSLATORS: the first and last %s are the volume; the
                 // second is the list of what holds it, a line each (each
                 // line ends in a newline).
                 BV_TR("bv-finder unmount: %s is busy; it is held by:\n%s"
                       "close these files or leave these folders, then run bv-finder unmount again "
                       "(or unmount lazily: fusermount3 -uz %s)\n"),
                 terminalSafe(volume).c_str(), describeHolders(holders).c_str(),
                 terminalSafe(volume).c_str());
    return 1;
  }
  std::fprintf(stderr, BV_TR("bv-finder unmount: cannot unmount %s: %s\n"),
               terminalSafe(volume).c_str(),
               terminalSafe(errors.empty() ? BV_TR("the unmount failed") : errors).c_str());
  return 1;
}

}  // namespace bv::host
