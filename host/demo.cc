#include <cstdio>

#include "host/commands.h"

namespace bv::host {

int demoCommand(const CommandLine& /*line*/) {
  std::fputs("bv-finder demo: not available in this build\n", stderr);
  return 1;
}

}  // namespace bv::host
