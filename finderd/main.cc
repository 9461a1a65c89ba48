// bv-finderd: the Brindle Vault extension as a session service for file
// managers. See bus/kesto.BrindleVault.FinderSync1.xml for its interface.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "finderd/daemon.h"
#include "host/cli.h"
#include "platform/i18n.h"
#include "platform/terminal_text.h"

#ifndef BV_VERSION
#define BV_VERSION "unknown"
#endif

namespace {

constexpr char kUsage[] =
    "usage: bv-finderd [--log-level debug|default|error] [--private]\n"
    "       bv-finderd --help | --version\n"
    "\n"
    "Hosts the Brindle Vault extension as a service of the desktop session: file\n"
    "managers reach it on the D-Bus session bus as kesto.BrindleVault.FinderSync,\n"
    "and the bus starts it on the first call. It runs until SIGTERM or until the\n"
    "session bus goes away. Log lines go to standard error.\n"
    "\n"
    "  --log-level LEVEL   debug, default or error (else BV_LOG_LEVEL)\n"
    "  --private           show private values in the log (else BV_LOG_PRIVATE=1)\n";

}  // namespace

int main(int argc, char** argv) {
  // The session's language for what the service shows a person
  // (BV_TR, platform/i18n.h); its log lines and the menu titles it sends
  // (translated by each file manager's client) stay English.
  std::setlocale(LC_ALL, "");
  bv::i18n::bindTextDomain();
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  const std::optional<bv::host::CommandLine> line =
      bv::host::parseCommandLine(args, {}, {"--version"}, &error);
  if (!line) {
    std::fprintf(stderr, "bv-finderd: %s (see bv-finderd --help)\n",
                 bv::terminalSafe(error).c_str());
    return 2;
  }
  if (line->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (line->has("--version")) {
    std::printf("bv-finderd %s\n", BV_VERSION);
    return 0;
  }
  if (!line->positional.empty()) {
    std::fprintf(stderr, "bv-finderd: unexpected argument '%s' (see bv-finderd --help)\n",
                 bv::terminalSafe(line->positional.front()).c_str());
    return 2;
  }
  const int status = bv::finderd::runDaemon(line->logConfig());
  // Pin feed readers may still be reading (a feed ends when its volume
  // says so); they hold what they use, but the process's static objects
  // would be destroyed under them by a normal exit. Nothing is left to
  // write but standard streams.
  std::fflush(nullptr);
  _exit(status);
}
