// Everything bv-finder needs to host the extension: the real platform
// services, the run loop on the main thread, the terminal host, and a log
// that goes to standard error and to whoever taps it.
//
// Threading: made, used and destroyed on the main thread. SIGINT, SIGTERM and
// SIGHUP are blocked in every thread and taken by a thread of their own,
// "signals". The first of them marks the environment interrupted and quits
// the run loop, so that Ctrl-C ends a command through its normal clean-up.
// The main thread may be stuck in the kernel meanwhile (a call into a FUSE
// filesystem that has stopped answering), where no clean-up can reach it: a
// SIGINT or SIGTERM after the first then ends the process at once, with the
// status 128 + the signal's number.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extension/brindle_vault_finder_sync.h"
#include "host/stderr_log.h"
#include "host/terminal_host.h"
#include "platform/mount_watcher.h"
#include "platform/run_loop.h"

namespace bv::host {

// Forwards log lines to standard error (as `toStderr` says) and to every
// tap (all the lines the log writes).
class TapLogSink final : public LogSink {
 public:
  using Tap = std::function<void(LogLevel, std::string_view)>;
  explicit TapLogSink(StderrLog toStderr) : toStderr_(toStderr) {}
  void write(LogLevel level, std::string_view message) override;
  void addTap(Tap tap);

 private:
  const StderrLog toStderr_;
  StderrLogSink stderr_;
  Mutex mu_;
  std::vector<Tap> taps_ GUARDED_BY(mu_);
};

class HostEnvironment {
 public:
  // Blocks the termination signals first, before any thread exists. Hosts
  // the extension in a terminal host.
  HostEnvironment(const LogConfig& config, StderrLog toStderr);
  // The same for another host, made by `makeHost` once the environment's
  // services exist; `programName` names the program in the message of a
  // second interruption. A session service, which ends with its session
  // bus, passes `endsWithSessionBus`: the notification centre then takes
  // the loss of the bus for the end of the session (the service says so).
  HostEnvironment(const LogConfig& config,
                  StderrLog toStderr,
                  const std::function<std::shared_ptr<FinderHost>(HostEnvironment&)>& makeHost,
                  std::string programName,
                  bool endsWithSessionBus = false);
  ~HostEnvironment();

  // Creates the extension object; false when it yields nothing.
  bool startExtension();
  // Lets go of the extension object and waits (bounded) until nothing else
  // holds it either, so that it ends here rather than during exit. False
  // when something still holds it after the timeout.
  //
  // A pin feed reader holds the extension until its feed ends, which only
  // the volume decides. A program that ends now rather than when its volumes
  // do passes `exceptFeedReaders`: the wait then also ends once all queued
  // work is done and nothing but the running readers holds the extension
  // (true; the readers end with the process).
  //
  // Pinning commands still running write on for four fifths of the timeout
  // at most; then every item they have not begun is left unwritten and
  // reported as not done (BrindleVaultFinderSync::stopPinningCommands), so
  // that the writes under way and the report fit in the rest of it.
  bool stopExtension(std::chrono::milliseconds timeout, bool exceptFeedReaders = false);

  // Runs the loop until `done` holds (checked after every event), the user
  // interrupts, or the timeout passes. False unless `done` held.
  bool runUntil(const std::function<bool()>& done,
                std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Runs the loop until all queued and command work is done; false on
  // timeout or interruption.
  bool waitIdle(std::chrono::milliseconds timeout);
  bool interrupted() const { return interrupted_.load(); }
  // Whether the process is to end in order: interrupted, or a termination
  // signal is on its way to the "signals" thread. A peer that goes away
  // then (the session bus ending with the session) is part of the end, not
  // a loss. Any thread.
  bool stopRequested() const;

  // The terminal host; only for an environment made with one.
  TerminalHost& host() { return *terminalHost_; }
  const std::shared_ptr<FinderHost>& finderHost() const { return host_; }
  BrindleVaultFinderSync& extension() { return *extension_; }
  Dispatcher& dispatch() { return *dispatch_; }
  RunLoop& loop() { return loop_; }
  TapLogSink& logSink() { return *sink_; }
  Log& log() { return *log_; }
  NotificationCenter& notifications() { return *notifications_; }
  const ExtensionServices& services() const { return services_; }

 private:
  // The body of the "signals" thread: reads signalFd_ until stopFd_ is
  // written.
  void takeSignals();

  int signalFd_ = -1;
  int stopFd_ = -1;  // written by the destructor to end the "signals" thread
  std::atomic<bool> interrupted_{false};
  // Set by the "signals" thread once a termination signal is there, before
  // it reads it (so that stopRequested() sees it pending or sees this);
  // shared with the notification centre, which may outlive the environment.
  const std::shared_ptr<std::atomic<bool>> terminating_ =
      std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TapLogSink> sink_;
  std::shared_ptr<Log> log_;
  std::shared_ptr<Dispatcher> dispatch_;
  RunLoop loop_;
  std::string programName_;
  std::shared_ptr<TerminalHost> terminalHost_;  // null for another host
  std::shared_ptr<FinderHost> host_;
  std::shared_ptr<NotificationCenter> notifications_;
  // Stands in for the companion application's volume notifications, which
  // nothing on this system posts: a mount or unmount seen in the mount table
  // is handed to this process's observers as the notification would be.
  std::unique_ptr<MountWatcher> mountWatcher_;
  ExtensionServices services_;
  std::shared_ptr<BrindleVaultFinderSync> extension_;
  std::thread signalThread_;  // started last, joined first
};

}  // namespace bv::host
