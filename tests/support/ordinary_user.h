// An ordinary user for tests that must not run as root where root would hide
// a fault (permissions, FUSE through fusermount3, a user's own session).
//
// Threading: the test's thread.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace bv::testing {

struct OrdinaryUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;

  // The words that run a program as this user, with no supplementary group:
  // put them before the program's own.
  std::vector<std::string> runAs() const {
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
            "--clear-groups", "--"};
  }
};

// The system user "bv-test-user", made (without a home) when it does not
// exist. Needs root; nullopt when it cannot be had.
inline std::optional<OrdinaryUser> ordinaryUser() {
  constexpr char kName[] = "bv-test-user";
  if (getpwnam(kName) == nullptr) {
    char* argv[] = {const_cast<char*>("useradd"),
                    const_cast<char*>("--system"),
                    const_cast<char*>("--no-create-home"),
                    const_cast<char*>("--shell"),
                    const_cast<char*>("/usr/sbin/nologin"),
                    const_cast<char*>(kName),
                    nullptr};
    pid_t pid = -1;
    int status = 0;
    if (posix_spawnp(&pid, "useradd", nullptr, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid) {
      return std::nullopt;
    }
  }
  const passwd* entry = getpwnam(kName);
  if (entry == nullptr) {
    return std::nullopt;
  }
  return OrdinaryUser{entry->pw_uid, entry->pw_gid, kName};
}

// Lets every user open /dev/fuse, as Debian's fuse3 sets it up, for as long
// as it lives; some containers make it root's alone. Restores the mode.
class FuseOpenToUsers {
 public:
  FuseOpenToUsers() {
    struct stat st {};
    if (stat("/dev/fuse", &st) == 0 && (st.st_mode & 0006) != 0006 &&
        chmod("/dev/fuse", (st.st_mode & 07777) | 0006) == 0) {
      restore_ = static_cast<int>(st.st_mode & 07777);
    }
  }
  ~FuseOpenToUsers() {
    if (restore_ >= 0) {
      chmod("/dev/fuse", static_cast<mode_t>(restore_));
    }
  }
  FuseOpenToUsers(const FuseOpenToUsers&) = delete;
  FuseOpenToUsers& operator=(const FuseOpenToUsers&) = delete;

 private:
  int restore_ = -1;  // the mode to put back, or -1
};

}  // namespace bv::testing
