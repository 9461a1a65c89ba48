// bv-finder: hosts the Brindle Vault extension in a terminal, as a file
// manager would.
#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/badge_glyphs.h"
#include "host/cli.h"
#include "host/commands.h"
#include "host/doctor.h"
#include "host/unmount.h"
#include "platform/i18n.h"
#include "platform/terminal_text.h"
#include "status/pinning_states.h"

namespace {

using bv::host::CommandLine;

// Printed in full for a missing command, for help and below the unknown-command message. It is
// passed as an argument to %s there, not as a format, so a percent sign in it would be harmless.
constexpr char kUsage[] =
    "usage: bv-finder <command> [options] [arguments]\n"
    "\n"
    "Hosts the Brindle Vault extension in a terminal, as a file manager would.\n"
    "\n"
    "commands:\n"
    "  demo [--dolphin|--nautilus|--nemo|--caja|--thunar]\n"
    "                            mount a demo volume and show badges changing live\n"
    "  ls PATH...                list items with their badges\n"
    "  watch DIR                 a live view of one directory until Ctrl-C\n"
    "  menu PATH...              the Brindle Vault submenu for that selection\n"
    "  pin|unpin|reset PATH...   run a pinning command and wait for the final badges\n"
    "  copy|move PATH...         hand the selection to the companion application\n"
    "  badges --out DIR          write the five badge images as PNG files\n"
    "  script                    the line-based scripting protocol (JSON out)\n"
    "  unmount VOLUME            unmount a volume while bv-finderd runs; names what holds it\n"
    "  doctor [--json]           why badges do not show: every check, each with its fix\n"
    "\n"
    "options of every command:\n"
    "  --log-level debug|default|error   what the extension logs (standard error;\n"
    "                                    without it, errors only)\n"
    "  --private                         show private values in log lines\n"
    "  --help                            the command's own help\n"
    "\n"
    "Badges: green disc pinned, green triangle parent pinned, yellow disc in progress,\n"
    "red disc invalid, grey ring unpinned; letters P p ~ ! u without colour (NO_COLOR).\n";

// What main needs to know about a command before running it: which options its arguments may hold
// and what --help prints. The options common to every command, such as --private, appear in no
// row.
struct Subcommand {
  // Options followed by a value, such as --delay-ms N.
  std::set<std::string> valued;
  // Options that stand alone, such as --json.
  std::set<std::string> flags;
  // Null when the text is put together from the command's name; main then picks between the
  // copy/move wording and pinningHelp.
  const char* help;
};

// Built on the first call and kept until the process ends, so main may hold an iterator into it.
// The keys decide which commands exist. A new row also needs its own branch in main, ahead of the
// last return: a command that no branch takes runs as the demo.
const std::map<std::string, Subcommand>& subcommands() {
  static const std::map<std::string, Subcommand> table = {
      {"demo",
       {{"--delay-ms"},
        {"--keep-going", "--dolphin", "--nautilus", "--nemo", "--caja", "--thunar"},
        "usage: bv-finder demo [--delay-ms N] [--dolphin | --nautilus | --nemo | --caja | "
        "--thunar]\n\n"
        "Mounts two fresh demo volumes with bv-vaultfs in a temporary directory (one with a pin\n"
        "feed, one without), hosts the extension on them, shows their items with live badges,\n"
        "pins a folder and a file and unpins another through the extension's own menu actions,\n"
        "waits for the final badges, then unmounts and cleans up. On a terminal it draws a live\n"
        "view; otherwise it prints each change as a line. Ctrl-C cleans up at any time; a\n"
        "second Ctrl-C stops at once, without cleaning up.\n"
        "  --delay-ms N   how long the volumes keep items in progress (default 1500)\n"
        "  --dolphin      also show both volumes in a Dolphin window on this display, with the\n"
        "                 Dolphin plugins and bv-finderd of this build; the demo then ends when\n"
        "                 Dolphin is closed (or on Ctrl-C)\n"
        "  --nautilus     the same in GNOME Files (Nautilus), with the Nautilus extension of\n"
        "                 this build (as root: laid over Nautilus's extension folder for this\n"
        "                 Nautilus alone; otherwise the installed one)\n"
        "  --nemo, --caja, --thunar\n"
        "                 the same in Nemo, Caja or Thunar (Thunar: the menu, no badges)\n"}},
      {"ls",
       {{},
        {},
        "usage: bv-finder ls PATH...\n\nLists each PATH (a directory's entries) with its "
        "badge.\n"}},
      {"watch",
       {{},
        {},
        "usage: bv-finder watch DIR\n\nA live view of DIR's entries and badges until Ctrl-C.\n"}},
      {"menu",
       {{"--kind"},
        {},
        "usage: bv-finder menu [--kind N] PATH...\n\nPrints the Brindle Vault submenu for the "
        "selection "
        "PATH...; disabled items are marked.\n"}},
      {"pin", {{"--timeout"}, {}, nullptr}},
      {"unpin", {{"--timeout"}, {}, nullptr}},
      {"reset", {{"--timeout"}, {}, nullptr}},
      {"copy", {{}, {}, nullptr}},
      {"move", {{}, {}, nullptr}},
      {"badges",
       {{"--out", "--size"},
        {},
        "usage: bv-finder badges --out DIR [--size N]\n\nWrites the five badge images as N x N PNG "
        "files (default 64) into DIR.\n"}},
      {"doctor",
       {{},
        {"--json"},
        "usage: bv-finder doctor [--json]\n\n"
        "Tells why badges do not show, check by check, each problem with a one-line fix:\n"
        "the session bus is reachable; bv-finderd can be started there and answers (its\n"
        "version); the Brindle Vault volumes mounted, each with its pin feed or left to\n"
        "polling; for each installed file manager, its integration installed where it looks,\n"
        "not switched off, and no instance running since before it was installed; the\n"
        "emblem-bv-* icons in the user's icon theme. Exits 0 only when no check found a\n"
        "problem, else 1.\n"
        "  --json   one JSON object for scripts: {\"ok\":BOOL,\"checks\":[{\"check\",\"subject\",\n"
        "           \"status\" (ok, problem, skipped),\"line\",\"fix\"},...]}\n"}},
      {"unmount",
       {{},
        {},
        "usage: bv-finder unmount VOLUME\n\n"
        "Unmounts the Brindle Vault volume mounted at VOLUME. A running bv-finderd is asked\n"
        "to let go of the volume first (it reads the volume's pin feed again after a few\n"
        "seconds if the volume stays mounted); then fusermount3 -u unmounts it. When the\n"
        "volume is busy, the processes that hold it are named with what they hold (an open\n"
        "file, a working directory). Exits 0 once the volume is unmounted, else 1.\n"}},
      {"script",
       {{},
        {"--log-events"},
        "usage: bv-finder script [--log-events]\n\n"
        "Reads one command per line on standard input and writes one JSON object per line:\n"
        "  select PATH...    set the selection (none: clear it)\n"
        "  request PATH      ask for the badge of PATH\n"
        "  begin PATH / end PATH   the observation callbacks\n"
        "  menu [KIND]       answers {\"event\":\"menu\",...}\n"
        "  invoke SELECTOR   e.g. invoke pinSelectedFiles:\n"
        "  notify NAME       deliver a distributed notification\n"
        "  drain             answers {\"event\":\"idle\"} once all work is done\n"
        "  sleep MS          keep serving events for MS milliseconds\n"
        "  badge PATH        answers the badge the host shows for PATH\n"
        "  quit\n"
        "Any argument may be a JSON string literal. Every call of the extension on the host is\n"
        "an event; with --log-events every log line is one too.\n"}},
  };
  return table;
}

// One text serves pin, unpin and reset, which differ here by name alone. The default of 120
// seconds is only stated here, not applied, so it has to be kept in step with the code that waits.
std::string pinningHelp(const std::string& command) {
  return "usage: bv-finder " + command + " [--timeout S] PATH...\n\nRuns " + command +
         " on the selection PATH... through the extension's menu action, waits for the\n"
         "command and for the final badges (at most S seconds, default 120), and exits\n"
         "non-zero naming the items that failed.\n";
}

// Writes one PNG per pinning state and lists each with its glyph. Returns 2 for wrong arguments,
// before anything is created, 1 when the directory or an image cannot be written, and 0 otherwise.
int badgesCommand(const CommandLine& line) {
  const std::optional<std::string> out = line.value("--out");
  if (!out) {
    std::fputs(BV_TR("bv-finder badges: --out DIR is required\n"), stderr);
    return 2;
  }
  // The same default is stated in the help text of the badges row.
  int size = 64;
  if (auto text = line.value("--size")) {
    char* end = nullptr;
    const long value = std::strtol(text->c_str(), &end, 10);
    // The end pointer catches trailing text: 64px stops at the p and is refused. A number too
    // large for long needs no errno test, because strtol then returns the largest or smallest
    // long, and both fall outside 1..4096. The range also makes the cast to int below lossless.
    if (text->empty() || *end != '\0' || value < 1 || value > 4096) {
      std::fputs(BV_TR("bv-finder badges: --size takes a whole number from 1 to 4096\n"), stderr);
      return 2;
    }
    size = static_cast<int>(value);
  }
  // Makes the last path component only; a missing parent is an error. EEXIST is accepted so that
  // the command can be repeated into the same directory. It is also what mkdir reports for a plain
  // file of that name, which then shows up as a failure to write the first image.
  if (mkdir(out->c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, BV_TR("bv-finder: cannot create %s: %s\n"), bv::terminalSafe(*out).c_str(),
                 std::strerror(errno));
    return 1;
  }
  const bool color = bv::host::stdoutWantsColor();
  for (const std::string& state : bv::pinningStates()) {
    // A copy, because the file name gets dashes for blanks ("a b" becomes a-b.png) while the
    // lookup and the listing below need the state's exact name.
    std::string name = state;
    for (char& c : name) {
      c = c == ' ' ? '-' : c;
    }
    const std::string path = *out + "/" + name + ".png";
    std::string error;
    // at() throws for a state without an image, so each name from pinningStates() needs an entry
    // in badgesForPinningStates(). The first failure ends the command, and images written before
    // it stay on disk.
    if (!bv::badgesForPinningStates().at(state)->writePng(path, size, size, &error)) {
      std::fprintf(stderr, BV_TR("bv-finder: cannot write %s: %s\n"),
                   bv::terminalSafe(path).c_str(), bv::terminalSafe(error).c_str());
      return 1;
    }
    // The state is padded to 14 columns so that the paths line up.
    std::printf("%s %-14s %s\n", bv::host::badgeGlyph(state, color).c_str(), state.c_str(),
                bv::terminalSafe(path).c_str());
  }
  return 0;
}

}  // namespace

// Finds the command's row in the table, parses the remaining arguments by it, answers --help, and
// otherwise returns the exit status of the function that carries the command out. Mistakes found
// on the way there end with status 2 and a message on standard error.
int main(int argc, char** argv) {
  // The user's language for the messages (platform/i18n.h); log lines stay
  // English. Nothing here formats numbers or compares text by the locale.
  std::setlocale(LC_ALL, "");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    // Usage goes to standard error with status 2 here, since a command was required; asked for by
    // name, as below, it is a normal result on standard output with status 0.
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The command must come first: in "--private ls" the option is taken for the command and refused
  // as unknown. This is a copy, so it outlives the erase of args[0] further down.
  const std::string command = args[0];
  // Tested before the lookup because these words have no row in the table.
  if (command == "help" || command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const auto it = subcommands().find(command);
  if (it == subcommands().end()) {
    // TRANSLATORS: the second %s is the usage text (English).
    std::fprintf(stderr, BV_TR("bv-finder: unknown command '%s'\n\n%s"),
                 bv::terminalSafe(command).c_str(), kUsage);
    return 2;
  }
  // Leaves only the command's own options and operands for the parser.
  args.erase(args.begin());
  std::string error;
  // The row's two sets tell the parser which options consume the next argument and which do not.
  const std::optional<CommandLine> line =
      bv::host::parseCommandLine(args, it->second.valued, it->second.flags, &error);
  // The command is printed as it is because it matched a table key by now; the error text may
  // quote what the user typed, so it goes through terminalSafe.
  if (!line) {
    // TRANSLATORS: the first and last %s are the command's name, the second
    // says what is wrong with its arguments (English).
    std::fprintf(stderr, BV_TR("bv-finder %s: %s (see bv-finder %s --help)\n"), command.c_str(),
                 bv::terminalSafe(error).c_str(), command.c_str());
    return 2;
  }
  // Answered before any command runs, so "badges --help" works without the --out that
  // badgesCommand insists on.
  if (line->help) {
    if (it->second.help != nullptr) {
      std::fputs(it->second.help, stdout);
    } else if (command == "copy" || command == "move") {
      std::printf(
          "usage: bv-finder %s PATH...\n\nHands the selection PATH... to the companion "
          "application for a fast %s.\n",
          command.c_str(), command.c_str());
    } else {
      // Reached by pin, unpin and reset, the rows left with a null help once copy and move are
      // dealt with. Another row with a null help would get this pinning text too.
      std::fputs(pinningHelp(command).c_str(), stdout);
    }
    return 0;
  }
  // The one command carried out in this file; the branches after it pass the parsed line on to
  // bv::host.
  if (command == "badges") {
    return badgesCommand(*line);
  }
  if (command == "unmount") {
    return bv::host::unmountCommand(*line);
  }
  if (command == "ls") {
    return bv::host::lsCommand(*line);
  }
  if (command == "watch") {
    return bv::host::watchCommand(*line);
  }
  if (command == "menu") {
    return bv::host::menuCommand(*line);
  }
  // These three share one function, which learns from the name which action to run; copy and move
  // below do the same.
  if (command == "pin" || command == "unpin" || command == "reset") {
    return bv::host::pinningCommand(*line, command);
  }
  if (command == "copy" || command == "move") {
    return bv::host::handOffCommand(*line, command);
  }
  if (command == "script") {
    return bv::host::scriptCommand(*line);
  }
  if (command == "doctor") {
    return bv::host::doctorCommand(*line);
  }
  // Only demo is left at this point: unknown names were refused at the lookup, and each other row
  // has a branch above.
  return bv::host::demoCommand(*line);
}
