/*
 * Reads each method's arguments from the message's current position, so the readers must run in
 * the order of the method's signature. The per-method readers are built on readPath and readPaths,
 * which copy the bytes into strings the caller owns. Errors from sd-bus pass through unchanged,
 * and a refused value returns the negative errno of sd_bus_error_setf, so callers need only test
 * for r < 0. After a failure the outputs may be partly filled.
 */
#include "finderd/bus_arguments.h"

#include <optional>

#include "bus/bus_interface.h"
#include "finderd/bus_paths.h"

namespace bv::finderd {

int readPath(sd_bus_message* m,
             const char* argument,
             bool emptyAllowed,
             std::string* out,
             sd_bus_error* error) {
  const void* data = nullptr;
  size_t size = 0;
  const int r = sd_bus_message_read_array(m, 'y', &data, &size);
  if (r < 0) {
    return r;
  }
  out->assign(pathBytes({static_cast<const char*>(data), size}));
  // Tested after pathBytes has dropped a trailing NUL, so an array holding just one NUL byte also
  // counts as no path.
  if (emptyAllowed && out->empty()) {
    return 0;
  }
  const std::string problem = pathProblem(*out);
  if (!problem.empty()) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "%s",
                             refusedPathMessage(argument, std::nullopt, problem).c_str());
  }
  return 0;
}

int readPaths(sd_bus_message* m,
              const char* argument,
              std::vector<std::string>* out,
              sd_bus_error* error) {
  int r = sd_bus_message_enter_container(m, 'a', "ay");
  if (r < 0) {
    return r;
  }
  for (;;) {
    // With false this asks about the end of the entered array, not of the whole message, which may
    // have more arguments after it.
    r = sd_bus_message_at_end(m, false);
    if (r < 0) {
      return r;
    }
    if (r > 0) {
      break;
    }
    // Checked before the next element is read: 65536 paths pass, and a 65537th is refused. The
    // count is that of `out`, so it must be empty on entry.
    if (out->size() == bus::kMaxPathsPerCall) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS,
                               "%s: more than %zu paths in one call", argument,
                               bus::kMaxPathsPerCall);
    }
    const void* data = nullptr;
    size_t size = 0;
    r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r < 0) {
      return r;
    }
    std::string path(pathBytes({static_cast<const char*>(data), size}));
    const std::string problem = pathProblem(path);
    if (!problem.empty()) {
      // Only accepted paths are appended, so the size is the refused element's index: after two
      // good paths, a bad third reports 2.
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "%s",
                               refusedPathMessage(argument, out->size(), problem).c_str());
    }
    out->push_back(std::move(path));
  }
  // Leaving the array lets the next read start at the argument behind it, such as readSelection's
  // "targeted".
  return sd_bus_message_exit_container(m);
}

int readSelection(sd_bus_message* m,
                  std::vector<std::string>* selection,
                  std::string* targeted,
                  sd_bus_error* error) {
  const int r = readPaths(m, "selection", selection, error);
  return r < 0 ? r : readPath(m, "targeted", true, targeted, error);
}

int readBadgeRequest(sd_bus_message* m, std::vector<std::string>* paths, sd_bus_error* error) {
  return readPaths(m, "paths", paths, error);
}

int readDirectory(sd_bus_message* m, std::string* directory, sd_bus_error* error) {
  return readPath(m, "directory", false, directory, error);
}

int readVolume(sd_bus_message* m, std::string* volume, sd_bus_error* error) {
  return readPath(m, "volume", false, volume, error);
}

int readMenuCall(sd_bus_message* m, MenuCall* call, sd_bus_error* error) {
  const int r = sd_bus_message_read(m, "u", &call->kind);
  return r < 0 ? r : readSelection(m, &call->selection, &call->targeted, error);
}

int readInvokeCall(sd_bus_message* m, InvokeCall* call, sd_bus_error* error) {
  const char* action = nullptr;
  int r = sd_bus_message_read(m, "s", &action);
  if (r < 0) {
    return r;
  }
  call->action = action == nullptr ? "" : action;
  r = readSelection(m, &call->selection, &call->targeted, error);
  if (r < 0) {
    return r;
  }
  // The emptiness checks wait until everything is read, so a message of the wrong types gets
  // sd-bus's error first.
  if (call->action.empty()) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "action: the action id is empty");
  }
  if (call->selection.empty()) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS,
                             "selection: an action needs at least one selected item");
  }
  return 0;
}

}  // namespace bv::finderd
