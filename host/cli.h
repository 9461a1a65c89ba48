// Command-line handling shared by the subcommands of bv-finder.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/stderr_log.h"
#include "platform/log.h"

namespace bv::host {

struct CommandLine {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // --name VALUE
  std::set<std::string> flags;                // --name
  bool help = false;

  bool has(const std::string& flag) const { return flags.contains(flag); }
  std::optional<std::string> value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // The log configuration from --log-level and --private over the
  // environment's.
  LogConfig logConfig() const;
  // What reaches standard error: every line the level lets through when the
  // user asked for a level (--log-level, or BV_LOG_LEVEL), else errors only.
  StderrLog stderrLog() const;
};

// Parses `args` for a subcommand that takes the options `valued` (with a
// value) and `flags`. Every subcommand also takes --help, --log-level LEVEL
// and --private. nullopt and `error` set on a bad line.
std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& args,
                                            const std::set<std::string>& valued,
                                            const std::set<std::string>& flags,
                                            std::string* error);

}  // namespace bv::host
