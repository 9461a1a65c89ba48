// bv-finder doctor: why badges do not show, check by check, each problem
// with the one line to run or do about it.
//
// The checks, in order: the session bus is reachable; bv-finderd can be
// started there and answers (its version); the Brindle Vault volumes
// mounted, and for each whether it has a pin feed or is left to polling;
// for each installed file manager, its integration installed where it
// looks, not switched off, and no instance of this user running since
// before it was installed (such an instance must be restarted); the emblem
// icons in the user's hicolor theme.
//
// Everything the checks look at comes in a DoctorEnvironment, never from
// globals, so that tests can build broken setups in temporary folders.
//
// No check hangs on what it finds: files are read only when they are
// regular files, and only up to a bound; every program run has a deadline;
// a check that cannot read or run what it needs says it could not tell.
//
// Threading: runDoctor() and the formatters run on the calling thread and
// share nothing; calls may run at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/file_managers.h"

namespace bv::host {

struct DoctorEnvironment {
  // The session bus's address; empty when none is known.
  std::string busAddress;
  // The mount table read for volumes (a mountinfo file).
  std::string mountinfoPath = "/proc/self/mountinfo";
  // The process table, as /proc lays it out.
  std::string procRoot = "/proc";
  // The user's configuration folder ($XDG_CONFIG_HOME; kservicemenurc).
  std::string configHome;
  // The system's configuration folders ($XDG_CONFIG_DIRS, else /etc/xdg),
  // the most important first; the user's configHome overrides them.
  std::vector<std::string> configDirs;
  // The user's data folder ($XDG_DATA_HOME), which holds icons/hicolor.
  std::string dataHome;
  // What the system says it is (PRETTY_NAME), for the closing line.
  std::string osReleasePath = "/etc/os-release";
  // The folders searched for file managers' programs ($PATH).
  std::vector<std::string> programDirs;
  // Whose running file managers count.
  uid_t uid = 0;
  // When the machine booted, on the realtime clock: process start times in
  // the process table count from it.
  std::chrono::nanoseconds bootTime{0};
  // How long bv-finderd may take to start and answer.
  std::chrono::milliseconds serviceTimeout{25000};
  // How long a program a check runs (gsettings) may take to answer; past
  // it, it is killed and the check says it could not tell.
  std::chrono::milliseconds programTimeout{1000};
  std::vector<FileManagerRow> fileManagers;

  // This process's environment, the real /proc and the build's rows.
  static DoctorEnvironment fromProcess();
};

enum class CheckOutcome {
  kOk,
  kProblem,  // badges cannot show (or not as they should) until it is fixed
  kSkipped,  // not checked: what it needs failed, or it does not apply
};

struct DoctorCheck {
  std::string check;    // what kind of check: "session-bus", "service", ...
  std::string subject;  // what it was about (a file manager, a volume); may be empty
  CheckOutcome outcome = CheckOutcome::kOk;
  std::string line;  // what was found, one line
  // A problem's one-line fix, empty otherwise: a shell line that mends it
  // run as printed (sh -c; what else to know after #), or, where no command
  // does it, what to do.
  std::string fix;
};

std::vector<DoctorCheck> runDoctor(const DoctorEnvironment& env);

// 0 when no check found a problem, else 1.
int doctorExitStatus(const std::vector<DoctorCheck>& checks);
// Plain text for people, one line per check and one per fix; ANSI colour
// when `color`. Every outside text passes through terminalSafe().
std::string doctorText(const std::vector<DoctorCheck>& checks, bool color);
// One JSON object: {"ok":BOOL,"checks":[{"check","subject","status","line","fix"},...]}.
std::string doctorJson(const std::vector<DoctorCheck>& checks);

// The subcommand: text, or --json; exit status as doctorExitStatus().
int doctorCommand(const CommandLine& line);

}  // namespace bv::host
