#include "platform/url_opener.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace bv {

OpenResult XdgOpenURLOpener::openURL(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos || lookup_.handlersForScheme(url.substr(0, colon)).empty()) {
    return OpenResult::kNoHandler;
  }
  // The URL is one argument of its own: nothing in it reaches a shell.
  std::string program = program_;
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  // The child starts with no signal blocked and default handlers, whatever
  // the host has set up for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    return OpenResult::kFailed;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return OpenResult::kFailed;
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? OpenResult::kOpened : OpenResult::kFailed;
}

}  // namespace bv
