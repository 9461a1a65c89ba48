// bv-finder script as a separate process, driven through its standard input
// and read through its standard output, on a real mounted volume.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/language_locale.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/stopped_process.h"
#include "tests/support/temp_dir.h"
#include "vaultfs/testing/vault_mount_gtest.h"

extern char** environ;

namespace bv {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class ScriptProcess {
 public:
  explicit ScriptProcess(const std::string& xdgDataHome) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("XDG_DATA_HOME=", 0) != 0 &&
          entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) {
        env.push_back(entry);
      }
    }
    env.push_back("XDG_DATA_HOME=" + xdgDataHome);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent");  // in-process notifications
    std::vector<char*> envp;
    for (std::string& entry : env) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = BV_FINDER_BINARY;
    char* argv[] = {program.data(),
                    const_cast<char*>("script"),
                    const_cast<char*>("--log-events"),
                    const_cast<char*>("--log-level"),
                    const_cast<char*>("debug"),
                    const_cast<char*>("--private"),
                    nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~ScriptProcess() {
    closeInput();
    if (pid_ > 0 && !waitForExit(10s)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(output_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeInput() {
    if (input_ >= 0) {
      close(input_);
      input_ = -1;
    }
  }
  // Reads lines until one contains every fragment; returns it, or "" after
  // the timeout or at end of output. Every line read is kept.
  std::string waitFor(const std::vector<std::string>& fragments,
                      std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (; scanned_ < lines_.size(); ++scanned_) {
        bool all = true;
        for (const std::string& f : fragments) {
          all = all && lines_[scanned_].find(f) != std::string::npos;
        }
        if (all) {
          return lines_[scanned_++];
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return "";
      }
      pollfd fd{output_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        return "";
      }
      char buffer[4096];
      const ssize_t n = read(output_, buffer, sizeof buffer);
      if (n <= 0) {
        return "";
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n') {
          lines_.push_back(partial_);
          partial_.clear();
        } else {
          partial_ += buffer[i];
        }
      }
    }
  }
  bool waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  int exitStatus() const { return exitStatus_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int exitStatus_ = -1;
  std::vector<std::string> lines_;
  size_t scanned_ = 0;
  std::string partial_;
};

std::string quoted(const std::string& path) {
  return "\"" + path + "\"";
}

TEST(ScriptProcess, DrivesTheExtensionOnARealVolume) {
  BV_REQUIRE_VAULTFS();
  vaultfs::VaultMountOptions options;
  options.delay = 100ms;
  vaultfs::VaultMount vault(options);
  ASSERT_EQ(vault.mount(), "");
  const std::string file = vault.path("a file.txt").string();
  std::ofstream(file) << "x";
  testing::TempDir data;
  ScriptProcess script(data.path());
  ASSERT_TRUE(script.started());

  // Start-up: the five badges, then the observed directories with the volume.
  EXPECT_NE(script.waitFor({"\"event\":\"setBadgeImage\"", "\"identifier\":\"parent pinned\""}),
            "");
  EXPECT_NE(script.waitFor({"\"event\":\"setDirectoryURLs\"", quoted(vault.root().string())}), "");

  script.send("request " + quoted(file));
  EXPECT_NE(script.waitFor(
                {"\"event\":\"setBadgeIdentifier\"", "\"identifier\":\"unpinned\"", quoted(file)}),
            "");

  script.send("select " + quoted(file));
  script.send("menu 1");
  const std::string menu = script.waitFor({"\"event\":\"menu\""});
  EXPECT_NE(menu.find("\"kind\":1"), std::string::npos) << menu;
  EXPECT_NE(menu.find("{\"title\":\"Pin\",\"action\":\"pinSelectedFiles:\",\"enabled\":true"),
            std::string::npos)
      << menu;
  EXPECT_EQ(menu.find("\"Unpin\""), std::string::npos) << menu;

  script.send("invoke pinSelectedFiles:");
  EXPECT_NE(script.waitFor({"\"identifier\":\"in progress\"", quoted(file)}), "");
  EXPECT_NE(script.waitFor({"\"identifier\":\"pinned\"", quoted(file)}), "");
  script.send("drain");
  EXPECT_NE(script.waitFor({"{\"event\":\"idle\"}"}), "");
  script.send("badge " + quoted(file));
  EXPECT_NE(script.waitFor({"\"event\":\"badge\"", "\"identifier\":\"pinned\""}), "");

  // A failing write shows in the log events.
  ASSERT_EQ(vault.control("refuse-writes EACCES"), "ok");
  script.send("invoke unpinSelectedFiles:");
  EXPECT_NE(script.waitFor({"\"event\":\"log\"", "\"level\":\"default\"",
                            "❌ Error setting pinning status for " + file +
                                ": Failed to set extended attribute"}),
            "");
  EXPECT_NE(script.waitFor({"\"event\":\"log\"", "Successfully marked 0 of 1 file(s)"}), "");

  // Malformed commands answer an error and the session goes on.
  for (const std::string& bad :
       {std::string("frobnicate"), std::string("request \"open"), std::string("request"),
        std::string("sleep soon"), std::string("invoke noSuchAction:")}) {
    script.send(bad);
    EXPECT_NE(script.waitFor({"\"event\":\"error\""}), "") << bad;
  }
  script.send("notify kesto.BrindleVault.volume.mounted");
  EXPECT_NE(script.waitFor({"volumeMountedFromApp: ✓ Received custom distributed notification"}),
            "");
  script.send("quit");
  EXPECT_TRUE(script.waitForExit(20s));
  EXPECT_EQ(script.exitStatus(), 0);
}

TEST(ScriptProcess, EndOfInputEndsTheSession) {
  testing::TempDir data;
  ScriptProcess script(data.path());
  ASSERT_TRUE(script.started());
  script.send("badge /nonexistent");
  EXPECT_NE(script.waitFor({"\"event\":\"badge\"", "\"identifier\":null"}), "");
  script.closeInput();
  EXPECT_TRUE(script.waitForExit(20s));
  EXPECT_EQ(script.exitStatus(), 0);
}

// bv-finder is found by its program's name, as pgrep and top look for it:
// its first thread keeps the process's name once the host has started.
TEST(ScriptProcess, TheProcessKeepsItsProgramsName) {
  testing::TempDir data;
  ScriptProcess script(data.path());
  ASSERT_TRUE(script.started());
  script.send("drain");
  ASSERT_NE(script.waitFor({"{\"event\":\"idle\"}"}), "");
  EXPECT_EQ(testing::readFile("/proc/" + std::to_string(script.pid()) + "/comm"), "bv-finder\n");
}

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts bv-finder with `args` and the environment changes `env`
// ("NAME=value" sets, "NAME" alone removes), standard output and error going
// to the files `outPath` and `errPath`. The process id, or -1.
pid_t spawnFinder(const std::vector<std::string>& args,
                  const std::vector<std::string>& env,
                  const std::string& outPath,
                  const std::string& errPath,
                  const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& change : env) {
      const std::string name = change.substr(0, change.find('='));
      replaced = replaced || entry.rfind(name + "=", 0) == 0;
    }
    if (!replaced) {
      environment.push_back(entry);
    }
  }
  for (const std::string& change : env) {
    if (change.find('=') != std::string::npos) {
      environment.push_back(change);
    }
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = prefix;
  argStrings.push_back(BV_FINDER_BINARY);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT,
                                   0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Waits at most `timeout` for `pid` to end: its exit status (128 + N for
// signal N), or nullopt while it still runs.
std::optional<int> waitForFinder(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs bv-finder as spawnFinder() starts it; waits at most `timeout`, then
// kills it.
Finished runFinder(const std::vector<std::string>& args,
                   const std::vector<std::string>& env,
                   const std::vector<std::string>& prefix = {},
                   std::chrono::milliseconds timeout = 60s) {
  Finished result;
  testing::TempDir tmp;
  chmod(tmp.path().c_str(), 0755);  // where a user that is not root writes too
  const std::string outPath = tmp / "out";
  const std::string errPath = tmp / "err";
  const pid_t pid = spawnFinder(args, env, outPath, errPath, prefix);
  if (pid < 0) {
    return result;
  }
  std::optional<int> status = waitForFinder(pid, timeout);
  if (!status) {
    kill(pid, SIGKILL);
    status = waitForFinder(pid, 60s);
  }
  result.status = status.value_or(-1);
  result.out = testing::readFile(outPath);
  result.err = testing::readFile(errPath);
  return result;
}

// Whether `signo` waits, sent but not yet taken, for the process `pid`.
bool signalPending(pid_t pid, int signo) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signo - 1) & 1) != 0;
    }
  }
  return false;
}

// Whether the main thread of `pid` waits in the kernel for a FUSE request.
bool waitsForFuse(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return testing::readFile(proc + "/wchan") == "request_wait_answer" ||
         testing::readFile(proc + "/stack").find("fuse") != std::string::npos;
}

TEST(FinderCommands, PinWaitsForFinalBadgesAndNamesFailures) {
  BV_REQUIRE_VAULTFS();
  vaultfs::VaultMountOptions options;
  options.delay = 100ms;
  vaultfs::VaultMount vault(options);
  ASSERT_EQ(vault.mount(), "");
  const std::string good = vault.path("good.txt").string();
  const std::string bad = vault.path("bad.txt").string();
  std::ofstream(good) << "x";
  std::ofstream(bad) << "x";
  testing::TempDir data;
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + data.path(), "NO_COLOR=1",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};

  Finished pinned = runFinder({"pin", "--timeout", "30", good}, env);
  EXPECT_EQ(pinned.status, 0) << pinned.err;
  EXPECT_NE(pinned.out.find("P pinned"), std::string::npos) << pinned.out;

  ASSERT_EQ(vault.control("refuse-writes EACCES"), "ok");
  Finished failed = runFinder({"pin", "--timeout", "30", bad}, env);
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("bv-finder pin: failed: Error setting to pinned: bad.txt: Failed to "
                            "set extended attribute"),
            std::string::npos)
      << failed.err;

  // Without a shared container there is no error file to name them from.
  Finished unnamed = runFinder(
      {"pin", "--timeout", "30", bad},
      {"XDG_DATA_HOME", "HOME", "NO_COLOR=1", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
  EXPECT_EQ(unnamed.status, 1);
  EXPECT_NE(unnamed.err.find("bv-finder pin: 1 item(s) failed"), std::string::npos) << unnamed.err;
}

// An item on no Brindle Vault volume is left as it is, and the command
// names it and fails; the items of the selection that are on one are done.
TEST(FinderCommands, PinningNamesTheItemsOnNoVolumeAndFails) {
  BV_REQUIRE_VAULTFS();
  vaultfs::VaultMount vault;
  ASSERT_EQ(vault.mount(), "");
  const std::string on = vault.path("on.txt").string();
  std::ofstream(on) << "x";
  testing::TempDir elsewhere;
  const std::string off = elsewhere.file("off.txt", "x");
  const std::string offToo = elsewhere.file("off too.txt", "x");
  testing::TempDir data;
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + data.path(), "NO_COLOR=1",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
  struct Case {
    std::string command;
    std::vector<std::string> selection;
    std::optional<std::string> onStatus;  // the status `on` has after it
  };
  const Case cases[] = {
      {"pin", {off}, std::nullopt},           {"pin", {off, on, offToo}, "pinned"},
      {"unpin", {on, off}, "unpinned"},       {"reset", {off, on}, std::nullopt},
      {"unpin", {off, offToo}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string trace = c.command;
    for (const std::string& path : c.selection) {
      trace += " " + path;
    }
    SCOPED_TRACE(trace);
    std::vector<std::string> args = {c.command, "--timeout", "30"};
    args.insert(args.end(), c.selection.begin(), c.selection.end());
    const Finished run = runFinder(args, env);
    EXPECT_EQ(run.status, 1) << run.err;
    std::string named;
    for (const std::string& path : c.selection) {
      if (path != on) {
        named += "bv-finder " + c.command +
                 ": not on a Brindle Vault volume, left as it is: " + path + "\n";
      }
    }
    EXPECT_EQ(run.err, named);
    if (c.onStatus) {
      EXPECT_EQ(testing::getAttr(on, "user.bv.isPinned"), c.onStatus);
    }
    for (const std::string& path : {off, offToo}) {
      EXPECT_EQ(testing::getAttr(path, "user.bv.isPinned"), std::nullopt) << path;
    }
  }
}

TEST(FinderCommands, BadCommandLinesAreExplainedWithoutATrace) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{}, 2, "usage: bv-finder"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"ls"}, 2, "name at least one PATH"},
      {{"ls", "/nonexistent/x"}, 1, "cannot access /nonexistent/x"},
      {{"pin", "--timeout", "soon", "/x"}, 2, "--timeout takes a number of seconds"},
      {{"badges", "--size", "0", "--out", "/tmp"}, 2, "--size takes a whole number"},
      {{"menu", "--bogus"}, 2, "unknown option --bogus"},
      {{"ls", "--log-level", "loud", "/"}, 2, "--log-level takes debug, default or error"},
  };
  for (const Case& c : cases) {
    const Finished run = runFinder(c.args, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
    EXPECT_EQ(run.status, c.status) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  for (const char* command : {"demo", "ls", "watch", "menu", "pin", "unpin", "reset", "copy",
                              "move", "badges", "script", "doctor"}) {
    const Finished help = runFinder({command, "--help"}, {});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_NE(help.out.find("usage: bv-finder " + std::string(command)), std::string::npos)
        << command;
  }
}

// A command-line tool says only what it was asked and what went wrong; the
// extension's log lines show when a level is asked for.
TEST(FinderCommands, LogLinesShowOnlyWhenALevelIsAsked) {
  struct Case {
    std::vector<std::string> args;
    const char* level;  // BV_LOG_LEVEL, or a name alone to unset it
    bool logged;
  };
  const Case cases[] = {
      {{"ls", "/"}, "BV_LOG_LEVEL", false},
      {{"ls", "/nonexistent/x"}, "BV_LOG_LEVEL", false},
      {{"menu", "/"}, "BV_LOG_LEVEL", false},
      {{"ls", "--log-level", "default", "/"}, "BV_LOG_LEVEL", true},
      {{"ls", "/"}, "BV_LOG_LEVEL=default", true},
  };
  for (const Case& c : cases) {
    const Finished run =
        runFinder(c.args, {c.level, "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
    const std::string trace = c.args.back() + " " + c.level;
    EXPECT_EQ(run.err.find("default: -[BrindleVaultFinderSync init] launched") != std::string::npos,
              c.logged)
        << trace << "\n"
        << run.err;
    if (!c.logged) {
      EXPECT_EQ(run.err, run.status == 0 ? ""
                                         : "bv-finder: cannot access /nonexistent/x: No such file "
                                           "or directory\n")
          << trace;
    }
  }
}

// The demo mounts its volumes through fusermount3, so it runs for a user
// who is not root as it does for root; no volume stays mounted after it.
TEST(FinderDemo, RunsToTheEndForRootAndForAnOrdinaryUser) {
  BV_REQUIRE_VAULTFS();
  BV_REQUIRE_ROOT();  // to make the ordinary user
  const std::optional<testing::OrdinaryUser> user = testing::ordinaryUser();
  ASSERT_TRUE(user.has_value()) << "cannot make an ordinary user (useradd)";
  testing::FuseOpenToUsers fuse;
  for (const bool asRoot : {true, false}) {
    SCOPED_TRACE(asRoot ? "root" : user->name);
    testing::TempDir home;
    ASSERT_EQ(chown(home.path().c_str(), asRoot ? 0 : user->uid, asRoot ? 0 : user->gid), 0);
    const Finished run =
        runFinder({"demo", "--delay-ms", "200"},
                  {"HOME=" + home.path(), "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "NO_COLOR=1",
                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"},
                  asRoot ? std::vector<std::string>{} : user->runAs());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("all badges final; unmounting"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("needs root"), std::string::npos) << run.err;
  }
}

// What the demo cannot do for an ordinary user it says in one line, with what
// to do: a /dev/fuse the user may not open (a private mount namespace puts a
// file only root may open in its place), Dolphin without a display, a file
// manager that does not look where a build tree's module is.
TEST(FinderDemo, WhatItCannotDoForAnOrdinaryUserItSaysInOneLine) {
  BV_REQUIRE_VAULTFS();
  BV_REQUIRE_ROOT();  // to make the ordinary user and the namespace
  const std::optional<testing::OrdinaryUser> user = testing::ordinaryUser();
  ASSERT_TRUE(user.has_value()) << "cannot make an ordinary user (useradd)";
  testing::FuseOpenToUsers fuse;
  testing::TempDir home;
  ASSERT_EQ(chown(home.path().c_str(), user->uid, user->gid), 0);
  const std::string rootsAlone = home.file("fuse-of-root");
  ASSERT_EQ(chmod(rootsAlone.c_str(), 0600), 0);
  std::vector<std::string> withoutFuse = {"/usr/bin/unshare",
                                          "--mount",
                                          "--propagation",
                                          "private",
                                          "--",
                                          "/bin/sh",
                                          "-c",
                                          "mount --bind \"$0\" /dev/fuse && exec \"$@\"",
                                          rootsAlone};
  for (const std::string& word : user->runAs()) {
    withoutFuse.push_back(word);
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> prefix;
    std::string line;
  };
  const Case cases[] = {
      {"no access to /dev/fuse",
       {"demo"},
       withoutFuse,
       "bv-finder demo: the demo mounts volumes with FUSE, which it cannot do here: FUSE is "
       "unavailable: cannot open /dev/fuse: Permission denied (as root, `chmod 0666 /dev/fuse` "
       "lets users mount, as Debian sets it up)\n"},
      {"Dolphin without a display",
       {"demo", "--dolphin"},
       user->runAs(),
       "bv-finder demo --dolphin: cannot show Dolphin: it needs a graphical display (neither "
       "DISPLAY nor WAYLAND_DISPLAY is set); scripts/demo-screenshot --dolphin takes a picture "
       "without "
       "one\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished run = runFinder(
        c.args,
        {"HOME=" + home.path(), "DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
         "NO_COLOR=1", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"},
        c.prefix);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.line);
    EXPECT_EQ(run.out, "");
  }
  // A build tree's module where the file manager does not look: the line
  // names the packages that put it there.
  if (access("/usr/bin/nemo", X_OK) == 0) {
    const Finished run = runFinder(
        {"demo", "--nemo"},
        {"HOME=" + home.path(), "DISPLAY=:99", "WAYLAND_DISPLAY", "XDG_DATA_HOME",
         "XDG_RUNTIME_DIR", "NO_COLOR=1", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"},
        user->runAs());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(" only: install the brindle-vault-nemo package (scripts/package builds "
                           "it; then: sudo apt install ./build/packages/brindle-vault_*.deb "
                           "./build/packages/brindle-vault-nemo_*.deb)"),
              std::string::npos)
        << run.err;
  }
}

// An X server of the test's own (Xvfb), for as long as it lives.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) {
      return;
    }
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd",  fd,          "-screen",
                                     "0",    "1280x800x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    // Xvfb writes its display number once it takes connections.
    char c = 0;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
      number_ += c;
    }
    close(fds[0]);
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  // ":N", or "" when no server came up.
  std::string name() const { return number_.empty() ? "" : ":" + number_; }

 private:
  pid_t pid_ = -1;
  std::string number_;
};

// The demo with Dolphin for a user who is not root, on a display of its
// own: the volumes, Dolphin's bus and bv-finderd are all the user's; Ctrl-C
// ends it in order.
TEST(FinderDemo, WithDolphinRunsForAnOrdinaryUserUntilInterrupted) {
  BV_REQUIRE_VAULTFS();
  BV_REQUIRE_ROOT();  // to make the ordinary user
  const std::optional<testing::OrdinaryUser> user = testing::ordinaryUser();
  ASSERT_TRUE(user.has_value()) << "cannot make an ordinary user (useradd)";
  if (BV_SANITIZED) {
    GTEST_SKIP() << "Dolphin is not instrumented and cannot load the plugins of a sanitized "
                    "build; this runs in the default build";
  }
  testing::FuseOpenToUsers fuse;
  VirtualDisplay display;
  if (display.name().empty()) {
    GTEST_SKIP() << "no X server for Dolphin (Xvfb; scripts/install-deps --dolphin)";
  }
  testing::TempDir home;
  ASSERT_EQ(chown(home.path().c_str(), user->uid, user->gid), 0);
  const pid_t demo =
      spawnFinder({"demo", "--dolphin", "--delay-ms", "200"},
                  {"HOME=" + home.path(), "DISPLAY=" + display.name(), "WAYLAND_DISPLAY",
                   "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "NO_COLOR=1",
                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"},
                  home / "demo.out", home / "demo.err", user->runAs());
  ASSERT_GT(demo, 0);
  // Until it waits for Dolphin to be closed, or ended (its status kept).
  std::optional<int> status;
  const bool waiting = eventually(
      [&] {
        status = status ? status : waitForFinder(demo, 0ms);
        return status.has_value() ||
               testing::readFile(home / "demo.out").find("close Dolphin or press Ctrl-C") !=
                   std::string::npos;
      },
      90s);
  std::string err = testing::readFile(home / "demo.err");
  if (status && err.find("cannot show Dolphin") != std::string::npos && !testing::runningInCI()) {
    GTEST_SKIP() << err;
  }
  EXPECT_TRUE(waiting) << testing::readFile(home / "demo.out") << err;
  if (!status) {
    kill(demo, SIGINT);
    status = waitForFinder(demo, 60s);
  }
  if (!status) {
    kill(demo, SIGKILL);
    waitForFinder(demo, 20s);
  }
  const std::string out = testing::readFile(home / "demo.out");
  err = testing::readFile(home / "demo.err");
  EXPECT_EQ(status, 130) << err;
  EXPECT_NE(out.find("all badges final; close Dolphin or press Ctrl-C"), std::string::npos) << out;
  EXPECT_NE(out.find("interrupted; cleaning up"), std::string::npos) << out;
  EXPECT_EQ(err.find("bv-finder demo"), std::string::npos) << err;
  EXPECT_EQ(err.find("needs root"), std::string::npos) << err;
}

// The doctor as a program: its lines on standard output, plain when that is
// no terminal, one JSON object with --json, and a failing exit status while a
// check finds a problem (here, no session bus).
TEST(FinderDoctor, PrintsEachProblemWithItsFixAndFailsTheRun) {
  const std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                        "NO_COLOR"};
  const Finished text = runFinder({"doctor"}, env);
  EXPECT_EQ(text.status, 1) << text.out << text.err;
  EXPECT_NE(text.out.find("FAIL  session bus: cannot connect to unix:path=/nonexistent: No such "
                          "file or directory\n      fix: run bv-finder doctor in your desktop "
                          "session"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\n--    bv-finderd: not checked"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
  EXPECT_EQ(text.err, "");

  const Finished json = runFinder({"doctor", "--json"}, env);
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(json.out.starts_with(
      "{\"ok\":false,\"checks\":[{\"check\":\"session-bus\",\"subject\":\"\",\"status\":"
      "\"problem\",\"line\":\"session bus: cannot connect to unix:path=/nonexistent: No such "
      "file or directory\",\"fix\":\"run bv-finder doctor in your desktop session"))
      << json.out;
  EXPECT_TRUE(json.out.ends_with("]}\n")) << json.out;
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);

  const Finished bad = runFinder({"doctor", "extra"}, env);
  EXPECT_EQ(bad.status, 2);
}

// The doctor speaks the user's language (LANGUAGE, in a locale where gettext
// reads it: language_locale.h) from this build's catalogues, and
// English, as it always did, without LANGUAGE. Its JSON keeps its keys and
// status words.
TEST(FinderDoctor, SpeaksTheUsersLanguageAndEnglishWithoutOne) {
  const std::string lang = std::string("LANG=") + testing::languageLocale();
  const std::vector<std::string> german = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                           "NO_COLOR", "LC_ALL", lang, "LANGUAGE=de"};
  const Finished text = runFinder({"doctor"}, german);
  EXPECT_EQ(text.status, 1) << text.out << text.err;
  EXPECT_NE(
      text.out.find("FAIL  Sitzungsbus: keine Verbindung zu unix:path=/nonexistent möglich: "),
      std::string::npos)
      << text.out;
  EXPECT_NE(
      text.out.find("      Abhilfe: Führen Sie bv-finder doctor in Ihrer Desktop-Sitzung aus"),
      std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\n--    bv-finderd: nicht geprüft"), std::string::npos) << text.out;
  const Finished json = runFinder({"doctor", "--json"}, german);
  EXPECT_TRUE(json.out.starts_with(
      "{\"ok\":false,\"checks\":[{\"check\":\"session-bus\",\"subject\":\"\",\"status\":"
      "\"problem\",\"line\":\"Sitzungsbus: keine Verbindung"))
      << json.out;

  const Finished english = runFinder({"doctor"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                                  "NO_COLOR", "LC_ALL", lang, "LANGUAGE"});
  EXPECT_NE(english.out.find("FAIL  session bus: cannot connect to unix:path=/nonexistent: No such "
                             "file or directory\n      fix: run bv-finder doctor in your desktop "
                             "session"),
            std::string::npos)
      << english.out;
}

TEST(FinderCommands, NamesAndLoggedValuesCannotDriveTheTerminal) {
  testing::TempDir tmp;
  // A window title (OSC ... BEL), a CSI as UTF-8 and as a raw byte, a DEL.
  const std::string plain = tmp.dir("plain");
  const std::string titled = tmp.dir(
      "t\x1b]0;owned\x07\xc2\x9b\x9b"
      "\x7f");
  tmp.file("t\x1b]0;owned\x07\xc2\x9b\x9b\x7f/f\x1b[2J");
  const Finished run = runFinder(
      {"ls", plain, titled},
      {"NO_COLOR=1", "BV_LOG_LEVEL=default", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string shown = tmp / "t?]0;owned????";
  EXPECT_NE(run.out.find("\n" + shown + ":\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" f?[2J\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("default: Beginning to observe directory: " + shown + "\n"),
            std::string::npos)
      << run.err;
  for (const std::string& text : {run.out, run.err}) {
    for (const char control : {'\x1b', '\x07', '\x7f'}) {
      EXPECT_EQ(text.find(control), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  }
}

TEST(FinderCommands, ASecondInterruptEndsAProgramBlockedInTheKernel) {
  BV_REQUIRE_VAULTFS();
  testing::TempDir tmp;
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + tmp.path(), "NO_COLOR=1",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};

  // Not blocked: the first interrupt ends a command the orderly way.
  const std::string dir = tmp.dir("dir");
  const pid_t watching = spawnFinder({"watch", dir}, env, tmp / "watch.out", tmp / "watch.err");
  ASSERT_GT(watching, 0);
  EXPECT_TRUE(eventually([&] {
    return testing::readFile(tmp / "watch.out").find("(Ctrl-C to stop)") != std::string::npos;
  }));
  kill(watching, SIGINT);
  std::optional<int> status = waitForFinder(watching, 20s);
  if (!status) {
    kill(watching, SIGKILL);
    waitForFinder(watching, 20s);
  }
  EXPECT_EQ(status, 130);
  EXPECT_EQ(testing::readFile(tmp / "watch.err").find("interrupted again"), std::string::npos);

  // Blocked: a filesystem that stopped answering holds the main thread in
  // the kernel, where the first interrupt cannot reach it.
  vaultfs::VaultMount vault;
  ASSERT_EQ(vault.mount(), "");
  ASSERT_TRUE(testing::stopProcess(vault.pid()));
  // Every process that looks at the mount waits while it is stopped: resume
  // it on every way out of this test.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{vault.pid()};
  const pid_t finder =
      spawnFinder({"ls", vault.root().string()}, env, tmp / "ls.out", tmp / "ls.err");
  ASSERT_GT(finder, 0);
  EXPECT_TRUE(eventually([&] { return waitsForFuse(finder); }));
  kill(finder, SIGINT);
  // Taken, though not acted on: a second one is a signal of its own.
  EXPECT_TRUE(eventually([&] { return !signalPending(finder, SIGINT); }, 5s));
  EXPECT_EQ(waitForFinder(finder, 0ms), std::nullopt);
  kill(finder, SIGINT);
  status = waitForFinder(finder, 10s);
  kill(vault.pid(), SIGCONT);
  if (!status) {
    // Unfrozen, it would go on; it must not outlive the test.
    kill(finder, SIGKILL);
    waitForFinder(finder, 20s);
  }
  EXPECT_EQ(status, 130);
  EXPECT_NE(testing::readFile(tmp / "ls.err").find("bv-finder: interrupted again"),
            std::string::npos);
}

// A volume whose filesystem has stopped answering (its process stopped) is
// left out of the start, said once by its mount point: the command runs,
// the other volume gets its badge, and the doctor says which volume does not
// answer instead of hanging.
TEST(FinderCommands, AVolumeThatStoppedAnsweringIsLeftOutAndTheRestStillWorks) {
  BV_REQUIRE_VAULTFS();
  // A mount table of this test's own where it may have one (root), so that
  // no other program on the machine meets the stopped filesystem.
  if (unshare(CLONE_NEWNS) == 0) {
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  }
  testing::TempDir tmp;
  // LeakSanitizer's look at exit (sanitized builds) first stops every
  // thread, and the one left asking the stopped filesystem never stops:
  // these runs look for no leaks.
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + tmp.path(), "NO_COLOR=1",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                        "ASAN_OPTIONS=detect_leaks=0"};
  vaultfs::VaultMount stopped;
  vaultfs::VaultMount healthy;
  ASSERT_EQ(stopped.mount(), "");
  ASSERT_EQ(healthy.mount(), "");
  std::ofstream(healthy.path("a.txt")) << "a";
  ASSERT_TRUE(testing::stopProcess(stopped.pid()));
  // Every process that looks at the mount waits while it is stopped: resume
  // it on every way out of this test.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{stopped.pid()};

  // Bounded well below the test's own timeout, so that a hang ends here and
  // the stopped filesystem is resumed.
  const Finished ls =
      runFinder({"ls", "--log-level", "default", healthy.path("a.txt").string()}, env, {}, 30s);
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("u unpinned       " + healthy.path("a.txt").string()), std::string::npos)
      << ls.out;
  const std::string silent =
      "updateMonitoredDirectories: ✗ Volume at " + stopped.root().string() + " does not answer";
  EXPECT_NE(ls.err.find(silent), std::string::npos) << ls.err;
  EXPECT_EQ(ls.err.find(silent), ls.err.rfind(silent)) << ls.err;

  const Finished doctor = runFinder({"doctor"}, env, {}, 30s);
  EXPECT_EQ(doctor.status, 1) << doctor.err;
  EXPECT_NE(doctor.out.find("FAIL  volume " + stopped.root().string() + ": does not answer"),
            std::string::npos)
      << doctor.out;
  EXPECT_NE(doctor.out.find("ok    volume " + healthy.root().string() + ": pin feed"),
            std::string::npos)
      << doctor.out;
}

}  // namespace
}  // namespace bv
