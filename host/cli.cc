/*
 * Splits a subcommand's arguments into positionals, valued options and flags, and derives the log
 * settings from the result.
 */
#include "host/cli.h"

#include <cstdlib>

namespace bv::host {

LogConfig CommandLine::logConfig() const {
  LogConfig config = LogConfig::fromEnvironment();
  // The option is applied last so that it wins over the environment. The result of parseLevel goes
  // unchecked because parseCommandLine has already refused a bad level.
  if (auto level = value("--log-level")) {
    LogConfig::parseLevel(*level, &config);
  }
  if (has("--private")) {
    config.privateData = true;
  }
  return config;
}

StderrLog CommandLine::stderrLog() const {
  const char* asked = std::getenv("BV_LOG_LEVEL");
  return value("--log-level") || (asked != nullptr && asked[0] != '\0') ? StderrLog::kEnabled
                                                                        : StderrLog::kErrors;
}

std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& args,
                                            const std::set<std::string>& valued,
                                            const std::set<std::string>& flags,
                                            std::string* error) {
  CommandLine line;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is a positional, and so is everything after "--": for "-- -x" the only positional
    // is "-x".
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      line.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg == "--private" || flags.contains(arg)) {
      line.flags.insert(arg);
    } else if (arg == "--log-level" || valued.contains(arg)) {
      if (i + 1 >= args.size()) {
        *error = arg + " needs a value";
        return std::nullopt;
      }
      // The next argument is taken whatever it looks like, even with a leading dash, and a
      // repeated option keeps its last value.
      line.values[arg] = args[++i];
    } else {
      *error = "unknown option " + arg;
      return std::nullopt;
    }
  }
  if (auto level = line.value("--log-level")) {
    LogConfig ignored;
    if (!LogConfig::parseLevel(*level, &ignored)) {
      *error = "--log-level takes debug, default or error";
      return std::nullopt;
    }
  }
  return line;
}

}  // namespace bv::host
