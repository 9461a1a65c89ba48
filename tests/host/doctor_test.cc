// bv-finder doctor on setups built in temporary folders: a real dbus-daemon
// that starts the bv-finderd of this build, real bv-vaultfs volumes (with and
// without a feed), a file manager's integration in a folder of the test's,
// and a running "file manager" (a copy of sleep under a name of the test's)
// in the real process table.
#include "host/doctor.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/elf_needed.h"
#include "tests/support/finderd_service.h"
#include "tests/support/headless_display.h"
#include "tests/support/own_mount_table.h"
#include "tests/support/stopped_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"
#include "vaultfs/testing/vault_mount_gtest.h"

extern char** environ;

namespace bv {
namespace {

using host::CheckOutcome;
using host::DoctorCheck;
using host::DoctorEnvironment;
using namespace std::chrono_literals;

// The lines of the real mount table for `mountPoints` alone: other tests
// mount volumes of their own at the same time, which are no part of this
// setup.
std::string mountinfoOf(const std::vector<std::string>& mountPoints) {
  std::istringstream table(testing::readFile("/proc/self/mountinfo"));
  std::string kept;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5; ++i) {
      fields >> field;
    }
    if (std::find(mountPoints.begin(), mountPoints.end(), field) != mountPoints.end()) {
      kept += line + "\n";
    }
  }
  return kept;
}

// A minimal 64-bit ELF file that needs `libraries`: one loaded segment
// over the whole file (its addresses are its offsets), and a dynamic
// section naming them in a string table.
std::string elfNeeding(const std::vector<std::string>& libraries) {
  std::string strings(1, '\0');
  std::vector<Elf64_Dyn> dynamic;
  for (const std::string& library : libraries) {
    dynamic.push_back({DT_NEEDED, {strings.size()}});
    strings += library + '\0';
  }
  const uint64_t dynamicOffset = sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr);
  const uint64_t stringsOffset = dynamicOffset + (dynamic.size() + 3) * sizeof(Elf64_Dyn);
  dynamic.push_back({DT_STRTAB, {stringsOffset}});
  dynamic.push_back({DT_STRSZ, {strings.size()}});
  dynamic.push_back({DT_NULL, {0}});
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof header;
  header.e_ehsize = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = 2;
  Elf64_Phdr load{};
  load.p_type = PT_LOAD;
  load.p_filesz = load.p_memsz = stringsOffset + strings.size();
  Elf64_Phdr dynamicSegment{};
  dynamicSegment.p_type = PT_DYNAMIC;
  dynamicSegment.p_offset = dynamicSegment.p_vaddr = dynamicOffset;
  dynamicSegment.p_filesz = dynamicSegment.p_memsz = dynamic.size() * sizeof(Elf64_Dyn);
  std::string file(reinterpret_cast<const char*>(&header), sizeof header);
  file.append(reinterpret_cast<const char*>(&load), sizeof load);
  file.append(reinterpret_cast<const char*>(&dynamicSegment), sizeof dynamicSegment);
  file.append(reinterpret_cast<const char*>(dynamic.data()), dynamic.size() * sizeof(Elf64_Dyn));
  return file + strings;
}

std::chrono::nanoseconds now(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A process of this user whose program is `program` (a copy of sleep).
class RunningProgram {
 public:
  explicit RunningProgram(const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("600"), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
      return;
    }
    // Until the kernel shows the new program (the child runs the test's
    // until its exec).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::error_code ec;
    while (std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) != program &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  ~RunningProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Waits until the realtime clock as file change times read it (the coarse
// one) has passed `instant` by `margin`: what happens next is later by the
// kernel's own clocks.
void untilClockPasses(std::chrono::nanoseconds instant, std::chrono::nanoseconds margin) {
  while (now(CLOCK_REALTIME_COARSE) <= instant + margin) {
    std::this_thread::yield();
  }
}

class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    BV_REQUIRE_VAULTFS();
    // The volumes in a mount table of the test's own: a service or demo
    // elsewhere on the machine reads every volume's feed it sees, and doctor
    // would rightly name it as holding the test's volume.
    testing::ownMountTable();
    session_.emplace(BV_FINDERD_SERVICE_DIR);
    ASSERT_TRUE(session_->ok());
    vaultfs::VaultMountOptions fed;
    vault_.emplace(fed);
    ASSERT_EQ(vault_->mount(), "");
    std::ofstream(tmp_ / "mountinfo") << mountinfoOf({vault_->root().string()});

    // A file manager installed in the test's own program folder, with an
    // integration of two files and a context-menu switch.
    program_ = tmp_.dir("bin") + "/bv-doctor-fm-" + std::to_string(getpid());
    std::filesystem::copy_file("/bin/sleep", program_);
    installPlugins();
    // The package database, as the closing line asks it.
    tmp_.file("bin/dpkg-query", "#!/bin/sh\nprintf 1.2-3\n");
    std::filesystem::permissions(tmp_ / "bin/dpkg-query", std::filesystem::perms::owner_all);
    tmp_.file("os-release", "NAME=Test\nPRETTY_NAME=\"Test OS 1 (test)\"\n");

    env_ = DoctorEnvironment::fromProcess();
    env_.busAddress = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    env_.mountinfoPath = tmp_ / "mountinfo";
    env_.osReleasePath = tmp_ / "os-release";
    env_.configHome = tmp_.dir("config");
    // $XDG_CONFIG_DIRS of two folders, the first the more important.
    env_.configDirs = {tmp_.dir("xdg-first"), tmp_.dir("xdg-second")};
    env_.dataHome = session_->dir("data");
    env_.programDirs = {tmp_ / "bin"};
    // The test's programs answer at once, but a loaded machine may start
    // them late; the cases of a program that never answers set their own.
    env_.programTimeout = 30s;
    env_.fileManagers = {
        {"TestFM",
         {std::filesystem::path(program_).filename()},
         {tmp_ / "plugins/a/bv_overlay.so", tmp_ / "plugins/b/bv_action.so"},
         "bv-test-fm",
         "restart TestFM",
         host::IntegrationSwitch::kdeServiceMenu("bv_action", "switch bv_action on"),
         {}}};
  }

  void TearDown() override {
    if (session_) {
      // The service the doctor started ran clean.
      EXPECT_EQ(session_->sanitizerReports(), std::vector<std::string>{}) << session_->log();
    }
  }

  void installPlugins() {
    tmp_.file("plugins/a/bv_overlay.so", "overlay");
    tmp_.file("plugins/b/bv_action.so", "action");
  }

  // The checks that found a problem.
  static std::vector<DoctorCheck> problems(const std::vector<DoctorCheck>& checks) {
    std::vector<DoctorCheck> found;
    for (const DoctorCheck& check : checks) {
      if (check.outcome == CheckOutcome::kProblem) {
        found.push_back(check);
      }
    }
    return found;
  }

  testing::TempDir tmp_;
  std::optional<testing::FinderdSession> session_;
  std::optional<vaultfs::VaultMount> vault_;
  std::string program_;
  DoctorEnvironment env_;
};

TEST_F(Doctor, AWorkingSetupPassesEveryCheck) {
  // A file manager started after its integration was installed.
  untilClockPasses(now(CLOCK_REALTIME), std::chrono::nanoseconds(1s) / sysconf(_SC_CLK_TCK) + 1ms);
  RunningProgram fileManager(program_);
  ASSERT_TRUE(fileManager.ok());

  const std::vector<DoctorCheck> checks = host::runDoctor(env_);
  EXPECT_EQ(host::doctorExitStatus(checks), 0) << host::doctorText(checks, false);
  std::vector<std::string> lines;
  for (const DoctorCheck& check : checks) {
    lines.push_back(check.line);
  }
  const std::vector<std::string> expected = {
      "session bus: reachable at " + env_.busAddress,
      "bv-finderd: answers, version " BV_PROJECT_VERSION,
      "volumes: 1 Brindle Vault volume mounted",
      "volume " + vault_->root().string() + ": pin feed (badges follow changes at once)",
      "TestFM: integration installed where TestFM looks",
      "TestFM: integration switched on",
      "TestFM: running since after the integration was installed",
      "icons: every emblem-bv-* icon is in " + env_.dataHome + "/icons/hicolor",
      "system: Test OS 1 (test); TestFM 1.2-3",
  };
  EXPECT_EQ(lines, expected);
  const std::string json = host::doctorJson(checks);
  EXPECT_TRUE(json.starts_with(
      "{\"ok\":true,\"checks\":[{\"check\":\"session-bus\",\"subject\":\"\",\"status\":\"ok\","))
      << json;
}

// What keeps a volume busy is named, process by process; the service's own
// feed is not (the service lets go of it for an unmount).
TEST_F(Doctor, AVolumeHeldOpenIsNamedWithWhatHoldsIt) {
  const std::string held = vault_->path("held.txt").string();
  std::ofstream(held) << "x";
  const int fd = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::vector<DoctorCheck> checks = host::runDoctor(env_);
  close(fd);
  std::vector<std::string> busy;
  for (const DoctorCheck& check : checks) {
    if (check.check == "volume-busy") {
      busy.push_back(check.line);
      EXPECT_EQ(check.subject, vault_->root().string());
      EXPECT_EQ(check.outcome, CheckOutcome::kOk) << "an open file does not stop badges";
    }
  }
  ASSERT_EQ(busy.size(), 1u) << host::doctorText(checks, false);
  EXPECT_NE(busy[0].find("busy, an unmount now fails: held by " + std::to_string(getpid()) + " ("),
            std::string::npos)
      << busy[0];
  EXPECT_NE(busy[0].find("open file " + held), std::string::npos) << busy[0];
  EXPECT_EQ(busy[0].find(".zq-pinfeed"), std::string::npos) << busy[0];
  EXPECT_GT(session_->logCount("Started pinfeed reader thread for " + vault_->root().string()), 0u)
      << "the service read the feed meanwhile: " << session_->log();

  // Nothing held: no such line.
  const std::vector<DoctorCheck> free = host::runDoctor(env_);
  EXPECT_TRUE(std::none_of(free.begin(), free.end(), [](const DoctorCheck& check) {
    return check.check == "volume-busy";
  })) << host::doctorText(free, false);
}

// Each broken setup is named by its one line and its fix, and no other check
// fails for it.
TEST_F(Doctor, EachBrokenSetupGivesItsLineAndFailsTheRun) {
  // The service started once, as on a working desktop (it installs the
  // icons as it starts).
  ASSERT_EQ(host::doctorExitStatus(host::runDoctor(env_)), 0);

  struct Case {
    const char* name;
    std::function<void(DoctorEnvironment&)> breakIt;
    const char* check;
    std::string line;
    std::string fix;
  };
  std::optional<testing::PrivateSessionBus> busWithoutService;
  std::optional<vaultfs::VaultMount> polled;
  std::optional<RunningProgram> oldFileManager;
  testing::TempDir emptyData;
  const std::string noBus = "unix:path=" + (tmp_ / "no-bus");
  const Case cases[] = {
      {"no session bus", [&](DoctorEnvironment& env) { env.busAddress = noBus; }, "session-bus",
       "session bus: cannot connect to " + noBus + ": ",
       "run bv-finder doctor in your desktop session"},
      {"no service file",
       [&](DoctorEnvironment& env) {
         busWithoutService.emplace(tmp_.dir("no-services"), tmp_.dir("other-bus"), "");
         ASSERT_TRUE(busWithoutService->ok());
         env.busAddress = busWithoutService->address();
       },
       "service",
       "bv-finderd: the session bus cannot start it: no D-Bus service file names "
       "kesto.BrindleVault.FinderSync",
       "sudo apt-get install ./build/packages/brindle-vault_" BV_PROJECT_VERSION
       "_*.deb  # in the source folder, after scripts/package; from a build tree: sudo cmake "
       "--install build/default; the session bus reads the new file at once"},
      {"plugin missing",
       [&](DoctorEnvironment&) { std::filesystem::remove(tmp_ / "plugins/b/bv_action.so"); },
       "integration",
       "TestFM: integration not installed where TestFM looks: " +
           (tmp_ / "plugins/b/bv_action.so") + " missing",
       "sudo apt-get install ./build/packages/bv-test-fm_" BV_PROJECT_VERSION "_*.deb  # "},
      {"a file the file manager needs missing",
       [&](DoctorEnvironment& env) {
         env.fileManagers[0].neededFiles = {
             {tmp_ / "qt/iconengines/libqsvgicon.so", "its SVG icon plugin", "qt6-svg-plugins"}};
       },
       "needed-files",
       "TestFM: its SVG icon plugin missing: " + (tmp_ / "qt/iconengines/libqsvgicon.so"),
       "sudo apt-get install qt6-svg-plugins"},
      {"no volume", [&](DoctorEnvironment&) { std::ofstream(tmp_ / "mountinfo").flush(); },
       "volumes", "volumes: no Brindle Vault volume is mounted",
       "sudo apt-get install ./build/packages/brindle-vault-vaultfs_" BV_PROJECT_VERSION
       "_*.deb && mkdir -p ~/BrindleVault "},
      {"volume without feed",
       [&](DoctorEnvironment&) {
         vaultfs::VaultMountOptions options;
         options.feed = false;
         polled.emplace(options);
         ASSERT_EQ(polled->mount(), "");
         std::ofstream(tmp_ / "mountinfo")
             << mountinfoOf({vault_->root().string(), polled->root().string()});
       },
       "volume",
       "volume " + std::string("%POLLED%") +
           ": no pin feed (.zq-pinfeed); badges follow changes "
           "only by polling, every 5 s",
       "fusermount3 -u %POLLED% && "},
      {"extension switched off",
       [&](DoctorEnvironment& env) {
         std::ofstream(env.configHome + "/kservicemenurc")
             << "[Show]\nbv_other=false\nbv_action=false\n";
       },
       "switched-off",
       "TestFM: the Brindle Vault context menu is switched off (" + (tmp_ / "config") +
           "/kservicemenurc, [Show] bv_action=false)",
       "set bv_action=true under [Show] in " + (tmp_ / "config") +
           "/kservicemenurc; switch bv_action on"},
      {"extension switched off in GSettings",
       [&](DoctorEnvironment& env) {
         const std::string gsettings = tmp_ / "bin/gsettings";
         std::ofstream(gsettings) << "#!/bin/sh\n"
                                     "[ \"$*\" = 'get org.test.plugins disabled-extensions' ] "
                                     "|| exit 1\n"
                                     "echo \"['bv_ext_other', 'bv_ext']\"\n";
         ASSERT_EQ(chmod(gsettings.c_str(), 0755), 0);
         env.fileManagers[0].integrationSwitch = host::IntegrationSwitch::gsettingsList(
             "org.test.plugins", "disabled-extensions", "bv_ext", "switch bv_ext on");
       },
       "switched-off",
       "TestFM: the Brindle Vault extension is switched off (org.test.plugins "
       "disabled-extensions names bv_ext)",
       "gsettings set org.test.plugins disabled-extensions \"['bv_ext_other']\"  # switch bv_ext "
       "on"},
      {"started before the integration was installed",
       [&](DoctorEnvironment&) {
         oldFileManager.emplace(program_);
         ASSERT_TRUE(oldFileManager->ok());
         // Installed again (a package upgrade), after the process began.
         untilClockPasses(now(CLOCK_REALTIME), 0ns);
         std::filesystem::remove(tmp_ / "plugins/a/bv_overlay.so");
         installPlugins();
       },
       "restart", "TestFM: running since ", "restart TestFM"},
      {"icons missing", [&](DoctorEnvironment& env) { env.dataHome = emptyData.path(); }, "icons",
       "icons: 35 emblem-bv-* icon files missing from " + emptyData.path() +
           "/icons/hicolor, e.g. ",
       "kill "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorEnvironment env = env_;
    c.breakIt(env);
    const std::vector<DoctorCheck> checks = host::runDoctor(env);
    EXPECT_EQ(host::doctorExitStatus(checks), 1);
    const std::vector<DoctorCheck> found = problems(checks);
    ASSERT_EQ(found.size(), 1u) << host::doctorText(checks, false);
    EXPECT_EQ(found[0].check, c.check);
    std::string line = c.line;
    if (const size_t at = line.find("%POLLED%"); at != std::string::npos) {
      line.replace(at, 8, polled->root().string());
    }
    EXPECT_TRUE(found[0].line.starts_with(line)) << found[0].line << "\nwanted: " << line;
    std::string fix = c.fix;
    if (const size_t at = fix.find("%POLLED%"); at != std::string::npos) {
      fix.replace(at, 8, polled->root().string());
    }
    EXPECT_TRUE(found[0].fix.starts_with(fix)) << found[0].fix << "\nwanted: " << fix;
    const std::string text = host::doctorText(checks, false);
    EXPECT_NE(text.find("FAIL  " + found[0].line + "\n      fix: " + found[0].fix + "\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(host::doctorJson(checks).starts_with("{\"ok\":false,")) << host::doctorJson(checks);

    // Mended again for the next case.
    busWithoutService.reset();
    oldFileManager.reset();
    if (polled) {
      polled->unmount();
      polled.reset();
    }
    installPlugins();
    std::filesystem::remove(env_.configHome + "/kservicemenurc");
    std::filesystem::remove(tmp_ / "bin/gsettings");
    std::ofstream(tmp_ / "mountinfo") << mountinfoOf({vault_->root().string()});
  }
  EXPECT_EQ(host::doctorExitStatus(host::runDoctor(env_)), 0);
}

// A KDE program loads plugins of its own KDE Frameworks generation only:
// the doctor reads the program's and the installed plugins' off the
// libraries they need, and a difference is the one problem it names, with
// the rebuild for the program's generation.
TEST_F(Doctor, AKdeProgramAndItsPluginsOfTwoGenerationsAreNamedWithTheRebuild) {
  ASSERT_EQ(host::doctorExitStatus(host::runDoctor(env_)), 0);  // the icons installed
  const std::vector<std::string> kf5 = {"libKF5KIOWidgets.so.5", "libQt5Core.so.5", "libc.so.6"};
  const std::vector<std::string> kf6 = {"libKF6KIOWidgets.so.6", "libQt6Core.so.6", "libc.so.6"};
  const std::string program =
      tmp_.dir("kde-bin") + "/" + std::filesystem::path(program_).filename().string();
  const std::string plugin = tmp_ / "plugins/a/bv_overlay.so";
  struct Case {
    const char* name;
    std::string program;                                  // the file's text
    std::optional<std::vector<std::string>> pluginNeeds;  // nullopt: the plugins as they are
    bool pluginsMissing;
    int built;  // the generation of the build
    CheckOutcome outcome;
    std::string line;
  };
  const std::string programIs = "TestFM (" + program + ") is a KDE Frameworks ";
  const Case cases[] = {
      {"one generation", elfNeeding(kf6), kf6, false, 6, CheckOutcome::kOk,
       programIs + "6 program, as its integration"},
      {"a KF6 program, KF5 plugins", elfNeeding(kf6), kf5, false, 5, CheckOutcome::kProblem,
       programIs + "6 program, but its integration is built for KDE Frameworks 5 (" + plugin +
           "), which it does not load"},
      {"a KF5 program, KF6 plugins", elfNeeding(kf5), kf6, false, 6, CheckOutcome::kProblem,
       programIs + "5 program, but its integration is built for KDE Frameworks 6 (" + plugin +
           "), which it does not load"},
      {"plugins missing, built for the other", elfNeeding(kf6), std::nullopt, true, 5,
       CheckOutcome::kProblem,
       programIs + "6 program, but its integration is built for KDE Frameworks 5 (this build "
                   "of bv-finder), which it does not load"},
      {"plugins that tell none, built for it", elfNeeding(kf5), std::nullopt, false, 5,
       CheckOutcome::kOk, programIs + "5 program, as its integration"},
      {"a program needing no KDE library", elfNeeding({"libc.so.6"}), kf5, false, 5,
       CheckOutcome::kSkipped,
       "TestFM: cannot tell which KDE Frameworks generation " + program +
           " is built for (it needs no KDE Frameworks or Qt library of one)"},
      {"a program that is a script", "#!/bin/sh\n", kf5, false, 5, CheckOutcome::kSkipped,
       "TestFM: cannot tell which KDE Frameworks generation " + program +
           " is built for (not an ELF file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(program) << c.program;
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    if (c.pluginNeeds) {
      tmp_.file("plugins/a/bv_overlay.so", elfNeeding(*c.pluginNeeds));
      tmp_.file("plugins/b/bv_action.so", elfNeeding(*c.pluginNeeds));
    }
    if (c.pluginsMissing) {
      std::filesystem::remove(tmp_ / "plugins/a/bv_overlay.so");
      std::filesystem::remove(tmp_ / "plugins/b/bv_action.so");
    }
    DoctorEnvironment env = env_;
    env.programDirs = {tmp_ / "kde-bin"};
    env.fileManagers[0].kdeGeneration = c.built;
    env.fileManagers[0].rebuildFix = [](int n) { return "rebuild it for " + std::to_string(n); };
    const std::vector<DoctorCheck> checks = host::runDoctor(env);
    std::vector<DoctorCheck> generation;
    std::copy_if(checks.begin(), checks.end(), std::back_inserter(generation),
                 [](const DoctorCheck& check) { return check.check == "kde-generation"; });
    ASSERT_EQ(generation.size(), 1u) << host::doctorText(checks, false);
    EXPECT_EQ(generation[0].outcome, c.outcome);
    EXPECT_EQ(generation[0].line, c.line);
    const std::vector<DoctorCheck> found = problems(checks);
    if (c.outcome == CheckOutcome::kProblem) {
      // The one problem: nothing else of the integration matters until then.
      ASSERT_EQ(found.size(), 1u) << host::doctorText(checks, false);
      EXPECT_EQ(found[0].fix, "rebuild it for " + std::string(c.line.substr(programIs.size(), 1)));
      EXPECT_EQ(host::doctorExitStatus(checks), 1);
    } else {
      EXPECT_EQ(found.size(), 0u) << host::doctorText(checks, false);
    }
    installPlugins();
  }
}

// What the real programs and this build's plugins need, as the doctor reads
// it, and files it reads nothing of.
TEST(ElfNeeded, ReadsWhatRealProgramsAndThisBuildsPluginsNeed) {
  std::string why;
  const auto self = host::neededLibraries("/proc/self/exe", &why);
  ASSERT_TRUE(self) << why;
  EXPECT_NE(std::find(self->begin(), self->end(), "libc.so.6"), self->end());
  EXPECT_EQ(host::kdeGenerationOf(*self), std::nullopt);
  if (std::filesystem::exists(BV_TEST_DOLPHIN_OVERLAY)) {
    const auto plugin = host::neededLibraries(BV_TEST_DOLPHIN_OVERLAY, &why);
    ASSERT_TRUE(plugin) << why;
    EXPECT_EQ(host::kdeGenerationOf(*plugin), std::optional<int>(BV_TEST_KF));
  }
  if (std::filesystem::exists("/usr/bin/dolphin")) {
    const auto dolphin = host::neededLibraries("/usr/bin/dolphin", &why);
    ASSERT_TRUE(dolphin) << why;
    EXPECT_NE(host::kdeGenerationOf(*dolphin), std::nullopt);
  }
  testing::TempDir tmp;
  EXPECT_EQ(host::neededLibraries(tmp.file("text", "no ELF"), &why), std::nullopt);
  EXPECT_EQ(why, "not an ELF file");
  // A FIFO is not opened (it would wait for a writer).
  const std::string fifo = tmp / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(host::neededLibraries(fifo, &why), std::nullopt);
  EXPECT_EQ(why, "not a regular file");
  // A header that names a dynamic section past the file's end.
  std::string cut = elfNeeding({"libKF6KIOCore.so.6"});
  cut.resize(sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr) + 8);
  EXPECT_EQ(host::neededLibraries(tmp.file("cut.so", cut), &why), std::nullopt);
  EXPECT_EQ(why, "its dynamic section lies outside the file");
  EXPECT_EQ(host::kdeGenerationOf({"libQt5Core.so.5", "libKF6CoreAddons.so.6"}), std::nullopt);
}

// The shell line of a fix, run through sh -c exactly as doctor printed it,
// with `home` as HOME and the fixture's program folder first in PATH; its
// exit status (-1 when it did not end within a minute) and what it printed
// in `out`.
int runFixLine(const std::string& fix,
               const DoctorEnvironment& env,
               const std::string& home,
               std::string* out) {
  const std::string log = home + "/.fix.log";
  std::filesystem::remove(log);
  std::string path;
  for (const std::string& dir : env.programDirs) {
    path += dir + ":";
  }
  testing::Child sh(
      {"sh", "-c", fix},
      {{"HOME", home}, {"XDG_CONFIG_HOME", env.configHome}, {"PATH", path + "/usr/bin:/bin"}}, {},
      log);
  const int status = sh.ok() ? sh.wait(60s) : -1;
  *out = testing::readFile(log);
  return status;
}

// Each fix line doctor prints as a command, run as printed on the broken
// setup it names, mends it: doctor finds no problem afterwards. The setups
// are real (the real kwriteconfig and gsettings on the test's own
// configuration, real bv-vaultfs volumes and their processes, the test's
// bv-finderd); the lines that install packages are run in the packages'
// test, in a throwaway root (tests/packages); the file managers' restart
// lines (nautilus -q ...) need the file manager running and are not run
// here.
TEST_F(Doctor, EachFixLineRunAsPrintedMendsItsSetup) {
  ASSERT_EQ(host::doctorExitStatus(host::runDoctor(env_)), 0);
  const std::string home = tmp_.dir("home");
  // The build's bv-vaultfs, found by its name as an installed one is.
  std::filesystem::create_symlink(vaultfs::VaultMount::binary(), tmp_ / "bin/bv-vaultfs");
  // The real gsettings, keeping its settings in a key file of the test's
  // for a schema of the test's.
  const std::string schemas = tmp_.dir("schemas");
  std::ofstream(schemas + "/org.test.plugins.gschema.xml")
      << "<schemalist><schema id='org.test.plugins' path='/org/test/plugins/'>"
         "<key name='disabled-extensions' type='as'><default>[]</default></key>"
         "</schema></schemalist>\n";
  const bool haveGsettings = access("/usr/bin/gsettings", X_OK) == 0 &&
                             std::system(("glib-compile-schemas " + schemas).c_str()) == 0;
  const std::string gsettings = tmp_ / "bin/gsettings";
  std::ofstream(gsettings) << "#!/bin/sh\nGSETTINGS_BACKEND=keyfile GSETTINGS_SCHEMA_DIR='"
                           << schemas << "' XDG_CONFIG_HOME='" << tmp_.dir("gsettings")
                           << "' exec /usr/bin/gsettings \"$@\"\n";
  ASSERT_EQ(chmod(gsettings.c_str(), 0755), 0);
  // kwriteconfig of the KDE generation doctor names.
  bool haveKwriteconfig = false;
  for (const char* program : {"kwriteconfig5", "kwriteconfig6"}) {
    if (access((std::string("/usr/bin/") + program).c_str(), X_OK) == 0) {
      std::filesystem::create_symlink(std::string("/usr/bin/") + program,
                                      tmp_ / ("bin/" + std::string(program)));
      haveKwriteconfig = true;
    }
  }

  std::optional<vaultfs::VaultMount> other;
  const auto mountOther = [&](bool feed) {
    vaultfs::VaultMountOptions options;
    options.feed = feed;
    other.emplace(options);
    ASSERT_EQ(other->mount(), "");
    std::ofstream(tmp_ / "mountinfo")
        << mountinfoOf({vault_->root().string(), other->root().string()});
  };
  const std::string ownVolume = home + "/BrindleVault";
  // The volume the no-volume case's line mounts goes on every way out;
  // lazily, as the service holds its feed open.
  struct Unmount {
    std::string volume;
    void run() const {
      testing::Child umount({"fusermount3", "-u", "-z", volume}, {}, {}, "/dev/null");
      umount.wait(std::chrono::seconds(30));
    }
    ~Unmount() { run(); }
  } unmountOwn{ownVolume};
  const std::string iconDir = env_.dataHome + "/icons/hicolor";
  struct Case {
    const char* name;
    bool runs;  // what it needs is here
    const char* check;
    std::function<void(DoctorEnvironment&)> breakIt;
    // Run after the fix line, before doctor looks again: what a user's
    // system does by itself (the mount table follows the mounts).
    std::function<void()> after;
  };
  const Case cases[] = {
      {"the context menu switched off in the user's kservicemenurc", haveKwriteconfig,
       "switched-off",
       [&](DoctorEnvironment& env) {
         std::ofstream(env.configHome + "/kservicemenurc")
             << "[Show]\nbv_other=false\nbv_action=false\n";
       },
       [] {}},
      {"the context menu switched off in a system folder", haveKwriteconfig, "switched-off",
       [&](DoctorEnvironment& env) {
         std::ofstream(env.configDirs[1] + "/kservicemenurc") << "[Show]\nbv_action=false\n";
       },
       [] {}},
      {"the extension switched off in GSettings", haveGsettings, "switched-off",
       [&](DoctorEnvironment& env) {
         env.fileManagers[0].integrationSwitch = host::IntegrationSwitch::gsettingsList(
             "org.test.plugins", "disabled-extensions", "bv_ext", "switch bv_ext on");
         std::string out;
         ASSERT_EQ(runFixLine("gsettings set org.test.plugins disabled-extensions "
                              "\"[\\\"it's\\\", 'bv_ext', 'other']\"",
                              env, home, &out),
                   0)
             << out;
       },
       [] {}},
      {"a volume without a pin feed", true, "volume",
       [&](DoctorEnvironment&) { mountOther(false); },
       [&] {
         std::ofstream(tmp_ / "mountinfo")
             << mountinfoOf({vault_->root().string(), other->root().string()});
       }},
      {"a volume whose filesystem was stopped", true, "volume",
       [&](DoctorEnvironment&) {
         mountOther(true);
         ASSERT_TRUE(testing::stopProcess(other->pid()));
       },
       [] {}},
      {"no volume mounted", true, "volumes",
       [&](DoctorEnvironment&) { std::ofstream(tmp_ / "mountinfo").flush(); },
       [&] { std::ofstream(tmp_ / "mountinfo") << mountinfoOf({ownVolume}); }},
      {"the emblem icons missing", true, "icons",
       [&](DoctorEnvironment&) {
         for (const auto& size : std::filesystem::directory_iterator(iconDir)) {
           for (const auto& icon : std::filesystem::directory_iterator(size.path() / "emblems")) {
             if (icon.path().filename().string().starts_with("emblem-bv-")) {
               std::filesystem::remove(icon.path());
             }
           }
         }
       },
       [&] {
         // The service ends at the signal; doctor asks for it again once
         // it has (a user runs doctor again after the line).
         const std::string name = (tmp_ / "fix-pid");
         const pid_t pid = std::stoi(testing::readFile(name));
         const auto deadline = std::chrono::steady_clock::now() + 30s;
         std::string state = "R";
         while (state != "" && state != "Z" && std::chrono::steady_clock::now() < deadline) {
           const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
           state = stat.empty() ? "" : stat.substr(stat.rfind(')') + 2, 1);
           std::this_thread::yield();
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.runs) {
      std::printf("not run here (its program is not installed): %s\n", c.name);
      continue;
    }
    DoctorEnvironment env = env_;
    c.breakIt(env);
    const std::vector<DoctorCheck> before = host::runDoctor(env);
    const std::vector<DoctorCheck> found = problems(before);
    ASSERT_EQ(found.size(), 1u) << host::doctorText(before, false);
    EXPECT_EQ(found[0].check, c.check);
    if (found[0].check == "icons") {
      // The pid the line ends, for the wait after it.
      std::ofstream(tmp_ / "fix-pid") << found[0].fix.substr(5, found[0].fix.find(' ', 5) - 5);
    }
    std::string out;
    EXPECT_EQ(runFixLine(found[0].fix, env, home, &out), 0) << found[0].fix << "\n" << out;
    c.after();
    const std::vector<DoctorCheck> afterwards = host::runDoctor(env);
    EXPECT_EQ(host::doctorExitStatus(afterwards), 0) << "fix: " << found[0].fix << "\n"
                                                     << out << host::doctorText(afterwards, false);

    // Back to the working setup for the next case.
    if (other) {
      kill(other->pid(), SIGCONT);
      other.reset();
    }
    unmountOwn.run();
    for (const std::string& file :
         {env_.configHome + "/kservicemenurc", env_.configDirs[1] + "/kservicemenurc"}) {
      std::filesystem::remove(file);
    }
    std::ofstream(tmp_ / "mountinfo") << mountinfoOf({vault_->root().string()});
  }
}

// kservicemenurc is read as KConfig reads it: the system's folders of
// $XDG_CONFIG_DIRS, the first overriding the later ones, then the user's
// file overriding them all, except where a file marks the entry, its group
// or itself immutable ([$i]).
TEST_F(Doctor, TheContextMenuSwitchIsReadFromEveryKConfigFolderAsKConfigDoes) {
  const std::string first = env_.configDirs[0] + "/kservicemenurc";
  const std::string second = env_.configDirs[1] + "/kservicemenurc";
  const std::string user = env_.configHome + "/kservicemenurc";
  struct Case {
    const char* name;
    const char* first;  // the files' texts; null: no file
    const char* second;
    const char* user;
    const std::string* offIn;  // the file that switches it off; null: switched on
    const char* offLine;
    const char* fix;
  };
  const Case cases[] = {
      {"off for every user", nullptr, "[Show]\nbv_action=false\n", nullptr, &second,
       "bv_action=false", "set bv_action=true under [Show] in "},
      {"the user's file overrides", nullptr, "[Show]\nbv_action=false\n",
       "[Show]\nbv_action=true\n", nullptr, nullptr, nullptr},
      {"the first folder overrides the second", "[Show]\nbv_action=true\n",
       "[Show]\nbv_action=false\n", nullptr, nullptr, nullptr, nullptr},
      {"off in the first folder", "[Show]\n bv_action = off\n", "[Show]\nbv_action=true\n", nullptr,
       &first, "bv_action = off", "set bv_action=true under [Show] in "},
      {"the group immutable", nullptr, "[Show][$i]\nbv_action=false\n", "[Show]\nbv_action=true\n",
       &second, "bv_action=false", "as root, delete the line"},
      {"the key immutable", "[Show]\nbv_action[$i]=false\n", nullptr, "[Show]\nbv_action=true\n",
       &first, "bv_action[$i]=false", "as root, delete the line"},
      {"the file immutable", nullptr, "[$i]\n[Other]\nx=1\n[Show]\nbv_action=false\n",
       "[Show]\nbv_action=true\n", &second, "bv_action=false", "as root, delete the line"},
      {"an immutable group keeps its default", "[Show][$i]\nbv_other=false\n", nullptr,
       "[Show]\nbv_action=false\n", nullptr, nullptr, nullptr},
      {"another group's key", "[Other]\nbv_action=false\n", nullptr, "# [Show]\n", nullptr, nullptr,
       nullptr},
      {"off in the user's file", nullptr, "[Show]\nbv_action=true\n", "[Show]\nbv_action=false\n",
       &user, "bv_action=false", "set bv_action=true under [Show] in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, text] :
         {std::pair{first, c.first}, std::pair{second, c.second}, std::pair{user, c.user}}) {
      std::filesystem::remove(path);
      if (text != nullptr) {
        std::ofstream(path) << text;
      }
    }
    std::optional<DoctorCheck> found;
    for (const DoctorCheck& check : host::runDoctor(env_)) {
      if (check.check == "switched-off") {
        found = check;
      }
    }
    ASSERT_TRUE(found);
    if (c.offIn == nullptr) {
      EXPECT_EQ(found->outcome, CheckOutcome::kOk) << found->line;
      continue;
    }
    EXPECT_EQ(found->outcome, CheckOutcome::kProblem);
    EXPECT_EQ(found->line, "TestFM: the Brindle Vault context menu is switched off (" + *c.offIn +
                               ", [Show] " + c.offLine + ")");
    EXPECT_TRUE(found->fix.starts_with(c.fix)) << found->fix;
  }
}

// What the switch checks read or run may be hostile: a FIFO or a device in
// place of kservicemenurc (the user's or a system folder's), a file too
// large to be a configuration, a gsettings that never ends (a FIFO as the
// dconf database makes the real one wait for ever). None is waited for: the
// check says it could not tell, and the doctor ends.
TEST_F(Doctor, AHostileSwitchFileOrProgramIsNotWaitedFor) {
  const std::string user = env_.configHome + "/kservicemenurc";
  const std::string system = env_.configDirs[0] + "/kservicemenurc";
  const std::string gsettings = tmp_ / "bin/gsettings";
  // The deadline of a program, short: nothing here answers in time anyway.
  env_.programTimeout = 100ms;

  const auto fifo = [](const std::string& path) {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  };
  const auto linkTo = [](const char* target) {
    return [target](const std::string& path) { std::filesystem::create_symlink(target, path); };
  };
  // 1 GiB without a newline, sparse: nothing of it is written.
  const auto huge = [](const std::string& path) {
    std::ofstream(path).flush();
    std::filesystem::resize_file(path, 1ull << 30);
  };
  const auto script = [&](const std::string& text) {
    return [&gsettings, text](const std::string&) {
      std::ofstream(gsettings) << "#!/bin/sh\n" << text;
      ASSERT_EQ(chmod(gsettings.c_str(), 0755), 0);
    };
  };
  // The real gsettings, reading a dconf database that is a FIFO.
  const std::string dconfHome = tmp_.dir("dconf-home");
  std::filesystem::create_directories(dconfHome + "/dconf");
  const std::string realGsettings = [] {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
      if (access((std::string(dir) + "/gsettings").c_str(), X_OK) == 0) {
        return std::string(dir) + "/gsettings";
      }
    }
    return std::string();
  }();

  struct Case {
    std::string name;
    std::string file;  // the kservicemenurc made hostile; empty: the GSettings switch
    std::function<void(const std::string&)> make;
    std::string why;  // what the line gives as the reason
  };
  std::vector<Case> cases;
  for (const std::string& file : {user, system}) {
    const std::string where = file == user ? " (the user's)" : " (a system folder's)";
    cases.push_back({"a FIFO" + where, file, fifo, "a FIFO, not a regular file"});
    cases.push_back({"a link to /dev/urandom" + where, file, linkTo("/dev/urandom"),
                     "a character device, not a regular file"});
    cases.push_back({"a link to /dev/zero" + where, file, linkTo("/dev/zero"),
                     "a character device, not a regular file"});
    cases.push_back({"1 GiB without a newline" + where, file, huge, "larger than 1024 KiB"});
  }
  cases.push_back(
      {"a gsettings that never ends", "", script("sleep 600\n"), "did not end within 100 ms"});
  cases.push_back({"a gsettings that closes its output and never ends", "",
                   script("exec >&-\nsleep 600\n"), "did not end within 100 ms"});
  if (!realGsettings.empty()) {
    cases.push_back({"the real gsettings on a FIFO as the dconf database", "",
                     [&](const std::string& path) {
                       fifo(dconfHome + "/dconf/user");
                       script("XDG_CONFIG_HOME='" + dconfHome + "' GSETTINGS_BACKEND=dconf exec " +
                              realGsettings + " \"$@\"\n")(path);
                     },
                     "did not end within 100 ms"});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorEnvironment env = env_;
    if (c.file.empty()) {
      env.fileManagers[0].integrationSwitch = host::IntegrationSwitch::gsettingsList(
          "org.mate.caja.extensions", "disabled-extensions", "bv_ext", "switch bv_ext on");
    }
    c.make(c.file);
    // Ends the process with the case's name rather than hang the run.
    const testing::Watchdog watchdog("bv-finder doctor with " + c.name, 60s);
    const std::vector<DoctorCheck> checks = host::runDoctor(env);
    std::optional<DoctorCheck> found;
    for (const DoctorCheck& check : checks) {
      if (check.check == "switched-off") {
        found = check;
      }
    }
    ASSERT_TRUE(found) << host::doctorText(checks, false);
    EXPECT_EQ(found->outcome, CheckOutcome::kSkipped) << found->line;
    EXPECT_EQ(found->line,
              c.file.empty()
                  ? "TestFM: cannot tell whether it is switched off (gsettings get "
                    "org.mate.caja.extensions disabled-extensions: " +
                        c.why + ")"
                  : "TestFM: cannot tell whether the Brindle Vault context menu is switched off (" +
                        c.file + ": " + c.why + ")");
    EXPECT_EQ(host::doctorExitStatus(checks), 0) << host::doctorText(checks, false);

    std::filesystem::remove(c.file.empty() ? gsettings : c.file);
    std::filesystem::remove(dconfHome + "/dconf/user");
  }
}

}  // namespace
}  // namespace bv
