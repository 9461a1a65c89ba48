// A bv-vaultfs mount for tests: a fresh backing directory and mount point in a
// temporary directory of their own, the filesystem process, its control socket.
//
//   bv::vaultfs::VaultMount vault({.delay = std::chrono::milliseconds(50)});
//   ASSERT_EQ(vault.mount(), "");
//   std::ofstream(vault.path("a.txt")) << "hello";
//   vault.control("refuse-writes EIO");
//
// Cleanup on every exit path: the destructor unmounts (fusermount3 -u, then
// lazily), ends the process and removes the temporary directory. If the test
// process dies first, the filesystem gets SIGTERM (parent-death signal) and
// unmounts itself. The parent-death signal follows the thread that called
// mount(): call it from a thread that outlives the mount (e.g. the test's).
//
// Not thread-safe: one thread drives a VaultMount; the paths may be used from
// any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::vaultfs {

struct VaultMountOptions {
  std::chrono::milliseconds delay{50};  // --delay-ms
  std::optional<size_t> feedQueue;      // --feed-queue
  bool feed = true;                     // false: --no-feed
  std::vector<std::string> extraArguments;
};

class VaultMount {
 public:
  // Empty when mounts can be made here, by root or any user who may open
  // /dev/fuse (through fusermount3); else why not (no access to /dev/fuse,
  // no fusermount3, no bv-vaultfs binary).
  static std::string unavailableReason();
  // True when a missing FUSE must fail tests instead of skipping them: the
  // environment variable CI is "true".
  static bool fuseRequired();
  // The bv-vaultfs binary that mount() starts: the one beside this program
  // where there is one (as installed), else the one of this build tree.
  static std::filesystem::path binary();

  // Lazily unmounts and removes what earlier helpers left when their
  // filesystem was killed outright (SIGKILL leaves a dead mount that reports
  // ENOTCONN): only dead bv-vaultfs mounts in this helper's temporary
  // directories, and only those whose helper's process has ended (a
  // process of its own may kill its filesystem on purpose, and a test
  // running beside this one may be looking at its dead mount just now). The
  // constructor calls it; returns how many were removed.
  static int sweepDeadMounts();

  explicit VaultMount(VaultMountOptions options = {});
  ~VaultMount();
  VaultMount(const VaultMount&) = delete;
  VaultMount& operator=(const VaultMount&) = delete;

  // Starts bv-vaultfs and waits, at most `timeout`, until the mount table
  // shows it and its root answers user.bv.fuseReady. Empty on success, else
  // what went wrong. May be called again after unmount(), on the same backing
  // directory and mount point.
  std::string mount(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Unmounts with fusermount3 -u, or lazily (-u -z) when the mount is busy,
  // and waits until the mount table no longer shows it. Does not wait for the
  // process: it may still be ending open feeds. Empty on success.
  std::string unmount(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits for the process to end: its exit status (128 + N for signal N), or
  // nullopt when it still runs after `timeout` or none was started.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  bool isMounted() const;
  pid_t pid() const { return pid_; }

  const std::filesystem::path& root() const { return mountPoint_; }
  const std::filesystem::path& backing() const { return backing_; }
  // `relative` under the mount point / the backing directory.
  std::filesystem::path path(std::string_view relative) const;
  std::filesystem::path backingPath(std::string_view relative) const;
  std::filesystem::path feedPath() const;
  const std::filesystem::path& controlSocket() const { return controlSocket_; }

  // Sends one control command and returns the reply line ("ok", "ok ...",
  // "error: ...").
  std::string control(std::string_view command) const;
  // The value of KEY in the reply of the "status" command, or "".
  std::string statusValue(std::string_view key) const;

 private:
  void cleanUp();

  VaultMountOptions options_;
  std::filesystem::path directory_;
  std::filesystem::path backing_;
  std::filesystem::path mountPoint_;
  std::filesystem::path controlSocket_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
};

}  // namespace bv::vaultfs
