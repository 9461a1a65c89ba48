// bv-finder: hosts the Brindle Vault extension in a terminal.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/badge_glyphs.h"
#include "status/pinning_states.h"

namespace {

constexpr char kUsage[] =
    "usage: bv-finder <command> [options]\n"
    "\n"
    "commands:\n"
    "  demo                        show the five badges and write them as PNG files\n"
    "  badges --out DIR [--size N] write the five badge images as N x N PNG files\n"
    "                              (default 64)\n"
    "  help                        this text\n";

// Writes the five badges into `dir`; prints one line per file.
int writeBadges(const std::string& dir, int size) {
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "bv-finder: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  const bool color = bv::host::stdoutWantsColor();
  for (const std::string& state : bv::pinningStates()) {
    std::string name = state;
    for (char& c : name) {
      c = c == ' ' ? '-' : c;
    }
    const std::string path = dir + "/" + name + ".png";
    std::string error;
    if (!bv::badgesForPinningStates().at(state)->writePng(path, size, size, &error)) {
      std::fprintf(stderr, "bv-finder: cannot write %s: %s\n", path.c_str(), error.c_str());
      return 1;
    }
    std::printf("%s  %-14s %s\n", bv::host::badgeGlyph(state, color).c_str(), state.c_str(),
                path.c_str());
  }
  return 0;
}

int badgesCommand(const std::vector<std::string_view>& args) {
  std::string out;
  int size = 64;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs("usage: bv-finder badges --out DIR [--size N]\n", stdout);
      return 0;
    }
    if (args[i] == "--out" && i + 1 < args.size()) {
      out = args[++i];
    } else if (args[i] == "--size" && i + 1 < args.size()) {
      const std::string text(args[++i]);
      char* end = nullptr;
      const long value = std::strtol(text.c_str(), &end, 10);
      if (end == text.c_str() || *end != '\0' || value < 1 || value > 4096) {
        std::fprintf(stderr, "bv-finder: --size takes a whole number from 1 to 4096\n");
        return 2;
      }
      size = static_cast<int>(value);
    } else {
      std::fprintf(stderr, "bv-finder badges: unexpected argument '%.*s'\n",
                   static_cast<int>(args[i].size()), args[i].data());
      return 2;
    }
  }
  if (out.empty()) {
    std::fputs("bv-finder badges: --out DIR is required\n", stderr);
    return 2;
  }
  return writeBadges(out, size);
}

int demoCommand() {
  char dirTemplate[] = "/tmp/bv-finder-badges-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    std::fprintf(stderr, "bv-finder: cannot create a temporary directory: %s\n",
                 std::strerror(errno));
    return 1;
  }
  std::puts("Brindle Vault badges:");
  return writeBadges(dirTemplate, 64);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string_view command = args[0];
  args.erase(args.begin());
  if (command == "badges") {
    return badgesCommand(args);
  }
  if (command == "demo") {
    return demoCommand();
  }
  std::fprintf(stderr, "bv-finder: unknown command '%.*s'\n%s", static_cast<int>(command.size()),
               command.data(), kUsage);
  return 2;
}
