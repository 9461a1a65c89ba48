// The subcommands of bv-finder. Each returns the process's exit status:
// 0 success, 1 failure, 2 a bad command line, 130 interrupted.
#pragma once

#include "host/cli.h"

namespace bv::host {

inline constexpr int kExitInterrupted = 130;

int lsCommand(const CommandLine& line);
int watchCommand(const CommandLine& line);
int menuCommand(const CommandLine& line);
int pinningCommand(const CommandLine& line, const std::string& command);
int handOffCommand(const CommandLine& line, const std::string& command);
int scriptCommand(const CommandLine& line);
int demoCommand(const CommandLine& line);

}  // namespace bv::host
