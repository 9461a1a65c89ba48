// Reading the arguments of the service's calls from a received message: the
// paths (checked as bus_paths.h says), the bounds of bus_interface.h, and the
// other checks a call must pass before anything of it is queued. A refused
// call leaves `error` set to org.freedesktop.DBus.Error.InvalidArgs with a
// message naming the argument; a message whose arguments are not of the
// method's types gets sd-bus's own error (a negative errno, `error` unset).
//
// Threading: pure functions of the message; the bus thread calls them, the
// fuzzer any thread.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bv::finderd {

// One path argument (ay); with `emptyAllowed` the empty array reads as ""
// (no path). 0 and `out` set, or a negative errno.
int readPath(sd_bus_message* m,
             const char* argument,
             bool emptyAllowed,
             std::string* out,
             sd_bus_error* error);

// A path array argument (aay), at most kMaxPathsPerCall paths.
int readPaths(sd_bus_message* m,
              const char* argument,
              std::vector<std::string>* out,
              sd_bus_error* error);

// The selection (aay) and the targeted item (ay, empty for none) that
// GetMenu and Invoke take.
int readSelection(sd_bus_message* m,
                  std::vector<std::string>* selection,
                  std::string* targeted,
                  sd_bus_error* error);

// The arguments of each method, read from the start of its message.
struct MenuCall {
  uint32_t kind = 0;
  std::vector<std::string> selection;
  std::string targeted;
};
struct InvokeCall {
  std::string action;                  // never empty once read
  std::vector<std::string> selection;  // never empty once read
  std::string targeted;
};
int readBadgeRequest(sd_bus_message* m, std::vector<std::string>* paths, sd_bus_error* error);
int readDirectory(sd_bus_message* m, std::string* directory, sd_bus_error* error);
int readVolume(sd_bus_message* m, std::string* volume, sd_bus_error* error);
int readMenuCall(sd_bus_message* m, MenuCall* call, sd_bus_error* error);
int readInvokeCall(sd_bus_message* m, InvokeCall* call, sd_bus_error* error);

}  // namespace bv::finderd
