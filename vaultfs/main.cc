// bv-vaultfs: the reference filesystem of Brindle Vault volumes, and its
// control client.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "feed/pinfeed_format.h"
#include "vaultfs/control_protocol.h"
#include "vaultfs/control_server.h"
#include "vaultfs/errno_names.h"
#include "vaultfs/feed_hub.h"
#include "vaultfs/fuse_api.h"
#include "vaultfs/lifecycle.h"
#include "vaultfs/mount_watcher.h"
#include "vaultfs/mountinfo.h"
#include "vaultfs/vault_fs.h"

#ifdef __has_feature
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature, and GCC through the macro tested below. If
// both tests hold, the second definition is identical to the first, which the preprocessor
// accepts.
#define BV_VAULTFS_ASAN 1
#endif
#endif
#ifdef __SANITIZE_ADDRESS__
#define BV_VAULTFS_ASAN 1
#endif

#ifdef BV_VAULTFS_ASAN
// When the mount is gone before the process ends (unmounted from outside),
// the session is not asked to unmount again, and libfuse keeps the copy of
// the mount point it made.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer drops a leak when a function in its allocation stack matches the pattern after
  // "leak:", so this covers whatever is allocated beneath fuse_session_mount and nothing else.
  return "leak:fuse_session_mount\n";
}
#endif

#ifndef BV_VAULTFS_VERSION
#define BV_VAULTFS_VERSION "0"
#endif

namespace bv::vaultfs {
namespace {

constexpr char kFsName[] = "brindleVault";
// Used twice, and both uses must agree: it is passed to libfuse as the subtype option, and
// runFilesystem() looks for "fuse." plus this name in the mount table to recognise its own mount.
constexpr char kSubtype[] = "bv-vaultfs";
// How long readers get to close their feeds after end of file, before the
// session ends and every open file of the mount reads ENOTCONN.
constexpr std::chrono::milliseconds kFeedGrace(3000);

// The defaults and limits quoted in this text are typed by hand. A change to the Options defaults,
// to the ranges in parseOptions() or to the FeedHub constants has to be repeated here.
constexpr char kUsage[] = R"(Usage: bv-vaultfs BACKING MOUNTPOINT [options]
       bv-vaultfs ctl SOCKET COMMAND [ARGUMENT]

Mounts the directory BACKING at MOUNTPOINT as a Brindle Vault volume (mounted
from "brindleVault", type fuse.bv-vaultfs). Every file operation passes
through to BACKING. Each item answers its pinning status in the attribute
user.bv.isPinned, and takes "pinned", "unpinned" or "reset" written into it;
the root answers user.bv.fuseReady. The file .zq-pinfeed at the root streams
status events. The filesystem unmounts itself on SIGINT, SIGTERM and SIGHUP,
and ends when it is unmounted (fusermount3 -u MOUNTPOINT). BACKING and
MOUNTPOINT must be different directories, neither inside the other (after
resolving symbolic links and ".."): it refuses to start otherwise.

Options:
  --delay-ms N        a pinning change stays "in progress" N milliseconds
                      (default 1500)
  --feed-queue N      each open feed queues at most N records; past that,
                      events are dropped and the overflow marker FF FF is
                      queued once until the reader takes it (default 1024)
  --feed-queue-bytes N
                      each open feed queues at most N bytes of records (at
                      least 8196, default 262144); past that, events are
                      dropped as with --feed-queue
  --max-feeds N       at most N feeds open at once; another open fails with
                      ENFILE until one is closed (default 64)
  --no-feed           serve no .zq-pinfeed (opening it fails with ENOENT)
  --feeds-outlive-detach
                      a lazy unmount leaves open feeds running, as a
                      filesystem that does not end them would (for tests of
                      their readers); the filesystem then ends once the last
                      file of the detached mount is closed
  --control PATH      take control commands on a Unix socket at PATH
  --max-threads N     at most N request worker threads (default 16)
  -f, --foreground    stay in the foreground (default: detach once mounted)
  -d, --debug         trace every request on standard error (implies -f)
  -o OPT[,OPT...]     mount options for FUSE, e.g. allow_other; fsname,
                      subtype and default_permissions are always set.
                      allow_other is safe where BACKING's owners and modes
                      say who may do what: the kernel checks them, and no
                      symlink leads out of BACKING (see vaultfs/README.md)
  -h, --help          show this text
  -V, --version       show the version

Control commands (one per line on the control socket, or with "ctl"):
  refuse-writes ERRNO|off   status writes fail with ERRNO (name or number)
  fail-reads ERRNO|off      status reads fail with ERRNO
  split-reads N|off         feed reads return at most N bytes, cutting records
  end-feeds                 every open feed reads end of file
  overflow                  queue the overflow marker on every open feed
  delay-ms N                changes started from now on take N milliseconds
  settle                    every change under way ends now
  grow-reads N              the next N status reads that bring a buffer fail
                            with ERANGE, as if the value grew since its size
                            was asked
  status                    report the switches and counters: open feeds,
                            parked feed reads, events published, changes,
                            status reads
                            under way, known nodes
Each command is answered with one line: "ok ..." or "error: ...".
"bv-vaultfs ctl" prints the answer and exits 0 for "ok", 1 otherwise.
)";

// What the command line asked for. The numbers are kept as long, the type parseNumber() yields.
// parseOptions() checks their ranges before storing them, which is what lets runFilesystem() cast
// them to size_t and unsigned without losing anything.
struct Options {
  std::string backing;
  std::string mountPoint;
  std::string controlPath;
  std::vector<std::string> mountOptions;
  long delayMs = 1500;
  long feedQueue = 1024;
  long feedQueueBytes = static_cast<long>(FeedHub::kDefaultQueueBytes);
  long maxFeeds = static_cast<long>(FeedHub::kDefaultMaxSubscribers);
  long maxThreads = 16;
  bool feed = true;
  bool feedsOutliveDetach = false;
  bool foreground = false;
  bool debug = false;
};

// Takes plain decimal text that is a number from end to end and lies in [min, max]. "1500" gives
// 1500. "15s" is refused because parsing stops at the "s", short of the end, and empty text, a
// leading "+" or blank, and a value too big for long are refused through `ec`.
std::optional<long> parseNumber(std::string_view text, long min, long max) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

// The options of argv, or the message to print with exit status 2. An empty
// message with no options means: help or version was printed.
std::variant<Options, std::string> parseOptions(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inlineValue;
    // Long options may carry their value after the first "=": "--delay-ms=200" becomes
    // "--delay-ms" with the value "200", and "--control=/tmp/a=b" keeps "/tmp/a=b" whole.
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
      inlineValue = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    // Without an inline value this consumes the next argument by advancing the loop's own `i`,
    // whatever that argument looks like. Call it at most once per option, or a second argument is
    // swallowed.
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) {
        return inlineValue;
      }
      if (i + 1 < argc) {
        return std::string(argv[++i]);
      }
      return std::nullopt;
    };
    // A missing value, a malformed one and one out of range all come back as nullopt, so each
    // caller has a single message for the three.
    auto number = [&](long min, long max) -> std::optional<long> {
      const std::optional<std::string> text = value();
      return text ? parseNumber(*text, min, max) : std::nullopt;
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return std::string();
    }
    if (arg == "-V" || arg == "--version") {
      std::printf("bv-vaultfs %s (libfuse %s)\n", BV_VAULTFS_VERSION, fuse_pkgversion());
      return std::string();
    }
    if (arg == "--delay-ms") {
      // The upper limit is one day, 86400000 milliseconds.
      const std::optional<long> ms = number(0, 24L * 3600 * 1000);
      if (!ms) {
        return std::string("--delay-ms needs a number of milliseconds");
      }
      options.delayMs = *ms;
    } else if (arg == "--feed-queue") {
      const std::optional<long> count = number(1, 1L << 24);
      if (!count) {
        return std::string("--feed-queue needs a record count of at least 1");
      }
      options.feedQueue = *count;
    } else if (arg == "--feed-queue-bytes") {
      // The lower limit is the hub's own: with fewer bytes, the longest frame would not fit even
      // into an empty queue.
      const std::optional<long> bytes =
          number(static_cast<long>(FeedHub::kMinQueueBytes), 1L << 30);
      if (!bytes) {
        return "--feed-queue-bytes needs a byte count of at least " +
               std::to_string(FeedHub::kMinQueueBytes);
      }
      options.feedQueueBytes = *bytes;
    } else if (arg == "--max-feeds") {
      const std::optional<long> count = number(1, 1L << 16);
      if (!count) {
        return std::string("--max-feeds needs a count from 1 to 65536");
      }
      options.maxFeeds = *count;
    } else if (arg == "--max-threads") {
      const std::optional<long> count = number(2, 1024);
      if (!count) {
        return std::string("--max-threads needs a count from 2 to 1024");
      }
      options.maxThreads = *count;
    } else if (arg == "--control") {
      const std::optional<std::string> path = value();
      if (!path || path->empty()) {
        return std::string("--control needs a socket path");
      }
      options.controlPath = *path;
    } else if (arg == "--no-feed") {
      options.feed = false;
    } else if (arg == "--feeds-outlive-detach") {
      options.feedsOutliveDetach = true;
    } else if (arg == "-f" || arg == "--foreground") {
      options.foreground = true;
    } else if (arg == "-d" || arg == "--debug") {
      options.debug = true;
      // Detaching points standard error at /dev/null, which would lose the trace.
      options.foreground = true;
    } else if (arg == "-o" || (arg.starts_with("-o") && arg.size() > 2)) {
      // Accepts both "-o allow_other" and "-oallow_other"; the second form is cut after its first
      // two characters. Each use is kept as its own entry and handed to libfuse unparsed.
      const std::optional<std::string> opts = arg.size() > 2 ? arg.substr(2) : value();
      if (!opts || opts->empty()) {
        return std::string("-o needs mount options");
      }
      options.mountOptions.push_back(*opts);
    } else if (arg.starts_with("-") && arg != "-") {
      // "--" also ends up here, as there is no end-of-options marker; a directory whose name
      // starts with a dash has to be given as "./-name". A lone "-" counts as a positional
      // argument.
      return "unknown option " + arg;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) {
    return std::string("expected BACKING and MOUNTPOINT");
  }
  options.backing = positional[0];
  options.mountPoint = positional[1];
  return options;
}

// Resolves `path` to an absolute path without symbolic links or "..", the form nestingProblem()
// needs for its comparison by text. On failure the result is nullopt and `error` holds the reason;
// on success `error` is left alone.
std::optional<std::string> canonicalDirectory(const std::string& path, std::string& error) {
  char resolved[PATH_MAX];
  struct stat st {};
  // The order matters: stat() runs only once realpath() has filled `resolved`, and errno then
  // belongs to whichever of the two failed.
  if (::realpath(path.c_str(), resolved) == nullptr || ::stat(resolved, &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = path + ": not a directory";
    return std::nullopt;
  }
  return std::string(resolved);
}

// A fault switch in the form the status reply uses: 0 means the switch is off, and 5 reads "EIO".
std::string describe(int error) {
  return error == 0 ? "off" : errnoName(error);
}

// Carries out one control line and returns the reply. It runs on the control server's thread while
// libfuse's workers may be serving requests, so whatever it calls on `vault` must stand concurrent
// use. Cases that break out of the switch share the final "ok"; the status case builds its own
// reply.
std::string handleControl(std::string_view line, VaultFs& vault) {
  const auto parsed = parseControlCommand(line);
  if (const auto* message = std::get_if<std::string>(&parsed)) {
    return "error: " + *message;
  }
  const ControlCommand& command = std::get<ControlCommand>(parsed);
  using Kind = ControlCommand::Kind;
  switch (command.kind) {
    case Kind::kRefuseWrites:
      vault.setRefuseWrites(static_cast<int>(command.value));
      break;
    case Kind::kFailReads:
      vault.setFailReads(static_cast<int>(command.value));
      break;
    case Kind::kSplitReads:
      vault.feed().setSplit(static_cast<size_t>(command.value));
      break;
    case Kind::kEndFeeds:
      vault.feed().endAll();
      break;
    case Kind::kOverflow:
      vault.feed().injectOverflow();
      break;
    case Kind::kDelay:
      vault.pinning().setDelay(std::chrono::milliseconds(command.value));
      break;
    case Kind::kSettle:
      vault.pinning().settle();
      break;
    case Kind::kGrowReads:
      vault.setGrowReads(static_cast<int>(command.value));
      break;
    case Kind::kStatus: {
      // Read once, so that the test for 0 and the number printed come from the same value. The
      // other figures are fetched one call at a time, so under load the line is not a snapshot of
      // a single moment.
      const size_t split = vault.feed().split();
      return "ok refuse-writes=" + describe(vault.refuseWrites()) +
             " fail-reads=" + describe(vault.failReads()) +
             " split-reads=" + (split == 0 ? std::string("off") : std::to_string(split)) +
             " delay-ms=" + std::to_string(vault.pinning().delay().count()) +
             " feeds=" + std::to_string(vault.feed().subscriberCount()) +
             " parked-reads=" + std::to_string(vault.feed().parkedCount()) +
             " events=" + std::to_string(vault.feed().publishedCount()) +
             " changes=" + std::to_string(vault.pinning().changesUnderWay()) +
             " status-reads=" + std::to_string(vault.statusReads()) +
             " nodes=" + std::to_string(vault.nodes().size());
    }
  }
  return "ok";
}

// The arguments after the socket path are joined with single blanks into one command line: "ctl
// /tmp/s delay-ms 200" sends "delay-ms 200". Exit status 2 means wrong usage.
int runControlClient(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: bv-vaultfs ctl SOCKET COMMAND [ARGUMENT]\n", stderr);
    return 2;
  }
  std::string line;
  for (int i = 3; i < argc; ++i) {
    if (!line.empty()) {
      line.push_back(' ');
    }
    line.append(argv[i]);
  }
  const std::string reply = sendControlCommand(argv[2], line);
  std::printf("%s\n", reply.c_str());
  // The blank in "ok " matters: a reply that merely begins with the letters "ok" does not count as
  // success.
  return reply == "ok" || reply.starts_with("ok ") ? 0 : 1;
}

// Lets the unique_ptr in runFilesystem() destroy the session on every return path. The session is
// declared after the VaultFs it was given as user data, so on an early return it is destroyed
// first.
struct SessionDeleter {
  void operator()(fuse_session* session) const { fuse_session_destroy(session); }
};

// Mounts, serves and tears down; returns the exit status, 0 or 1. The calling thread becomes the
// session loop's thread. The order of the steps is fixed by three things: detaching must come
// before any thread starts, the signal mask must be set before threads inherit it, and the threads
// that use the session must be done before it is destroyed.
int runFilesystem(const Options& options) {
  std::string error;
  const std::optional<std::string> backing = canonicalDirectory(options.backing, error);
  // Resolved only if the backing directory was, so `error` still describes the first failure.
  const std::optional<std::string> mountPoint =
      backing ? canonicalDirectory(options.mountPoint, error) : std::nullopt;
  if (!backing || !mountPoint) {
    std::fprintf(stderr, "bv-vaultfs: %s\n", error.c_str());
    return 1;
  }
  // Checked before mounting, while both paths still lead to the real directories. With /srv/a as
  // backing, /srv/a/m is refused, but /srv/ab is accepted because the comparison goes by path
  // component.
  if (const std::string nested = nestingProblem(*backing, *mountPoint); !nested.empty()) {
    std::fprintf(stderr, "bv-vaultfs: %s\n", nested.c_str());
    return 1;
  }

  VaultConfig config;
  config.backingRoot = *backing;
  config.feed = options.feed;
  config.delay = std::chrono::milliseconds(options.delayMs);
  config.feedQueue = static_cast<size_t>(options.feedQueue);
  VaultFs vault(config);
  vault.feed().setBounds(static_cast<size_t>(options.feedQueueBytes),
                         static_cast<size_t>(options.maxFeeds));

  // The first element stands for the program name, which libfuse's option parser skips.
  std::vector<std::string> fuseArgs{
      "bv-vaultfs", "-o",
      std::string("fsname=") + kFsName + ",subtype=" + kSubtype + ",default_permissions"};
  for (const std::string& extra : options.mountOptions) {
    fuseArgs.insert(fuseArgs.end(), {"-o", extra});
  }
  if (options.debug) {
    fuseArgs.emplace_back("-d");
  }
  std::vector<char*> argv;
  for (std::string& arg : fuseArgs) {
    // These pointers lead into the strings of `fuseArgs`, which must not grow or change from here
    // until the session has been created.
    argv.push_back(arg.data());
  }
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  const fuse_lowlevel_ops ops = VaultFs::operations();
  std::unique_ptr<fuse_session, SessionDeleter> session(
      fuse_session_new(&args, &ops, sizeof(ops), &vault));
  // FUSE_ARGS_INIT marks the argument array as not allocated by libfuse, so this frees only what
  // option parsing put in its place, not our strings.
  fuse_opt_free_args(&args);
  if (!session) {
    return 1;  // libfuse said why
  }
  if (fuse_session_mount(session.get(), mountPoint->c_str()) != 0) {
    return 1;
  }
  // Detaching forks, and only the calling thread survives in the child. That is why the vault, the
  // control server, the watcher and the signal thread are started further down. Mounting first
  // means that a mount failure still reaches the caller's terminal and exit status.
  if (!options.foreground && fuse_daemonize(0) != 0) {
    fuse_session_unmount(session.get());
    return 1;
  }
  // The type is compared as well as the path, so that another filesystem mounted on top in the
  // meantime is not taken for ours.
  const std::optional<MountEntry> mounted = topMountAt(readMountInfo(), *mountPoint);
  // -1: not found in the mount table, so it cannot be watched.
  const int mountId =
      mounted && mounted->typeName == std::string("fuse.") + kSubtype ? mounted->mountId : -1;

  // Signals: the stop signals go to one thread that waits for them; the wake
  // signal interrupts the loop thread only. Every thread started from here on
  // inherits the mask (libfuse's workers block all signals anyway).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  // SIGUSR2 asks for no stop: it is in the set so that the loop thread can wake the signal thread
  // out of sigwait() at the end.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) {
    sigaddset(&stopSignals, signal);
  }
  sigset_t blocked = stopSignals;
  sigaddset(&blocked, Lifecycle::kWakeSignal);
  // sigwait() needs its signals blocked in every thread; otherwise one of them could be delivered
  // elsewhere and end the process by its default action.
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  struct sigaction wake {};
  // An empty handler is enough, but it has to exist: the default action would kill the process,
  // and an ignored signal would not interrupt the loop's wait.
  wake.sa_handler = [](int) {};
  sigemptyset(&wake.sa_mask);
  sigaction(Lifecycle::kWakeSignal, &wake, nullptr);  // no SA_RESTART: waits end with EINTR

  vault.start();
  // pthread_self() is right here because this same thread runs fuse_session_loop_mt() below; it is
  // the one requestStop() has to wake.
  Lifecycle lifecycle(session.get(), vault.feed(), pthread_self(), kFeedGrace);

  std::unique_ptr<ControlServer> control;
  if (!options.controlPath.empty()) {
    control = std::make_unique<ControlServer>(options.controlPath, [&vault](std::string_view line) {
      return handleControl(line, vault);
    });
    if (const std::string failure = control->start(); !failure.empty()) {
      std::fprintf(stderr, "bv-vaultfs: control socket: %s\n", failure.c_str());
      // The mount already exists by now, so giving up has to take it down as well.
      fuse_session_unmount(session.get());
      return 1;
    }
  }
  std::unique_ptr<MountWatcher> watcher;
  // Without a watcher, a lazy unmount asks for no stop, and the loop runs on until the kernel
  // drops the connection.
  if (mountId >= 0 && !options.feedsOutliveDetach) {
    watcher = std::make_unique<MountWatcher>(
        mountId, [&lifecycle] { lifecycle.requestStop("the mount was detached"); });
    watcher->start();
  }
  // Set before the loop thread's SIGUSR2: one sent from outside is ignored,
  // so that it cannot leave the stop signals blocked with nobody waiting.
  std::atomic<bool> signalThreadDone{false};
  std::thread signalThread([&lifecycle, &signalThreadDone, stopSignals] {
    int signal = 0;
    // requestStop() returns once the loop has ended, so this thread may sit inside it for the
    // whole shutdown. Stop signals that arrive meanwhile stay pending, and the calls they lead to
    // return at once.
    while (sigwait(&stopSignals, &signal) == 0) {
      if (signal == SIGUSR2) {
        if (signalThreadDone.load()) {
          return;  // the loop thread is done with us
        }
        continue;
      }
      lifecycle.requestStop(std::string("signal ") + strsignal(signal));
    }
  });

  sigset_t wakeOnly;
  sigemptyset(&wakeOnly);
  sigaddset(&wakeOnly, Lifecycle::kWakeSignal);
  // Done only after the other threads were created, so that they keep the wake signal blocked. One
  // sent earlier by requestStop() stays pending until this point, and it is repeated until
  // loopEnded().
  pthread_sigmask(SIG_UNBLOCK, &wakeOnly, nullptr);

  fuse_loop_config* loop = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(loop, static_cast<unsigned>(options.maxThreads));
  // Workers idle beyond four are ended; the pool grows again, up to the maximum, when requests
  // come in.
  fuse_loop_cfg_set_idle_threads(loop, 4);
  const int result = fuse_session_loop_mt(session.get(), loop);
  fuse_loop_cfg_destroy(loop);
  // requestStop() may go on sending the wake signal until loopEnded() is called; blocked, it
  // cannot interrupt the calls below.
  pthread_sigmask(SIG_BLOCK, &wakeOnly, nullptr);

  // Must come before the threads are stopped: one of them may be inside requestStop(), waiting for
  // exactly this, and joining it first would never finish. Any later requestStop() returns without
  // doing anything.
  lifecycle.loopEnded();
  // Needed when the session ended by itself and requestStop() never ran; after a requested stop it
  // finds the feeds already ended.
  vault.feed().shutdown();
  // Goes before vault.stop(), because its handler works on the vault.
  control.reset();
  watcher.reset();
  // Set before the signal is sent: in the other order the signal thread could wake, see false, go
  // back to waiting, and the join would hang.
  signalThreadDone.store(true);
  pthread_kill(signalThread.native_handle(), SIGUSR2);
  signalThread.join();
  vault.stop();

  bool stillMounted = false;
  for (const MountEntry& entry : readMountInfo()) {
    stillMounted = stillMounted || entry.mountId == mountId;
  }
  // A mount known to be gone is not unmounted again, since the path may now show something else.
  // When its id was never found there is nothing to compare, and the unmount is tried anyway.
  if (stillMounted || mountId < 0) {
    fuse_session_unmount(session.get());
  }
  // By now the signal thread, which could reach the session through `lifecycle`, has been joined,
  // and the vault the session points to still exists.
  session.reset();
  // A mount taken away from outside may end the loop with the connection
  // aborted, before or after the watcher saw it go: either way that is the
  // ordinary end it asked for, not a failure.
  const bool detached = mountId >= 0 && !stillMounted;
  // For example, -ENODEV after an outside unmount gives exit status 0, while the same result with
  // the mount still in the table, or -EIO in either case, gives 1.
  const bool endedByDetach = detached && (result == -ECONNABORTED || result == -ENODEV);
  return result < 0 && !endedByDetach ? 1 : 0;
}

}  // namespace
}  // namespace bv::vaultfs

// "ctl" is recognised only as the very first argument, so a backing directory of that name has to
// be written "./ctl". Bad usage exits with 2, a failure to start or serve with 1.
int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) {
    return bv::vaultfs::runControlClient(argc, argv);
  }
  const auto parsed = bv::vaultfs::parseOptions(argc, argv);
  if (const auto* message = std::get_if<std::string>(&parsed)) {
    if (message->empty()) {
      return 0;
    }
    std::fprintf(stderr, "bv-vaultfs: %s\nTry 'bv-vaultfs --help'.\n", message->c_str());
    return 2;
  }
  return bv::vaultfs::runFilesystem(std::get<bv::vaultfs::Options>(parsed));
}
