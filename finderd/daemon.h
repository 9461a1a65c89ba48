// bv-finderd's life: hosts the one extension object, serves it on the
// session bus until SIGTERM, SIGINT or SIGHUP arrives or the bus goes away,
// then tears it down.
//
// Threading: main thread only.
#pragma once

#include "platform/log.h"

namespace bv::finderd {

// Runs the service; the process's exit status: 0 after an orderly end
// (a signal, or the loss of the bus), 1 when it could not start.
int runDaemon(const LogConfig& config);

}  // namespace bv::finderd
