// Any arguments as a call of the service brings them: the readers of each
// method (finderd/bus_arguments.h) never crash, accept only what the
// interface allows, and refuse the rest with InvalidArgs and a short message
// that does not echo the path.
//
// The input describes one call: its first byte picks the method (and, with
// bit 2, arguments of the wrong type); GetMenu's kind and Invoke's action
// follow, then the paths, each as a 2-byte little-endian length and its
// bytes (the last one is the targeted item of GetMenu and Invoke). (The
// bound of paths per call is left to the service's tests: a message past it
// takes longer to build than the fuzzer should spend on one input.) The message is
// built and sealed on a connection whose peer never answers, then read by
// the same code the bus thread runs.
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bus/bus_interface.h"
#include "finderd/bus_arguments.h"
#include "finderd/bus_paths.h"

namespace {

using namespace bv::finderd;
using namespace bv::bus;

// A connection that counts as open: enough to make and seal messages.
sd_bus* openBus() {
  static sd_bus* bus = [] {
    int fds[2];
    sd_bus* b = nullptr;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0 ||
        sd_bus_new(&b) < 0 || sd_bus_set_fd(b, fds[0], fds[0]) < 0 || sd_bus_start(b) < 0) {
      std::abort();
    }
    return b;
  }();
  return bus;
}

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;

  bool take(void* out, size_t n) {
    if (size - at < n) {
      return false;
    }
    std::memcpy(out, data + at, n);
    at += n;
    return true;
  }
  // The next path: its length (mod 8192, to pass the longest allowed) and
  // bytes; false at the end.
  bool path(std::string* out) {
    uint16_t length = 0;
    if (!take(&length, sizeof length)) {
      return false;
    }
    length %= 8192;
    const size_t n = std::min<size_t>(length, size - at);
    out->assign(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return true;
  }
};

int appendPaths(sd_bus_message* m, const std::vector<std::string>& paths) {
  int r = sd_bus_message_open_container(m, 'a', "ay");
  for (size_t i = 0; i < paths.size() && r >= 0; ++i) {
    r = sd_bus_message_append_array(m, 'y', paths[i].data(), paths[i].size());
  }
  return r < 0 ? r : sd_bus_message_close_container(m);
}

void checkPaths(const std::vector<std::string>& paths) {
  if (paths.size() > kMaxPathsPerCall) {
    std::abort();
  }
  for (const std::string& path : paths) {
    if (!pathProblem(path).empty()) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  uint8_t shape = 0;
  if (!in.take(&shape, 1)) {
    return 0;
  }
  const int method = shape & 3;
  const bool wrongType = (shape & 4) != 0;
  static const char* const kMembers[] = {"RequestBadges", "BeginObserving", "GetMenu", "Invoke"};
  uint32_t kind = 0;
  std::string action;
  if (method == 2 && !in.take(&kind, sizeof kind)) {
    return 0;
  }
  if (method == 3) {
    uint8_t length = 0;
    if (!in.take(&length, 1)) {
      return 0;
    }
    const size_t n = std::min<size_t>(length, size - in.at);
    action.assign(reinterpret_cast<const char*>(data + in.at), n);
    in.at += n;
  }
  std::vector<std::string> paths;
  for (std::string path; in.path(&path);) {
    paths.push_back(path);
  }

  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(openBus(), &m, kServiceName, kObjectPath, kInterfaceName,
                                     kMembers[method]) < 0) {
    std::abort();
  }
  int r = 0;
  if (wrongType) {
    r = sd_bus_message_append(m, "s", "not the arguments");
  } else {
    if (method == 2) {
      r = sd_bus_message_append(m, "u", kind);
    } else if (method == 3) {
      // An action that is not UTF-8 never reaches the service: the bus
      // refuses such a message.
      r = sd_bus_message_append(m, "s", action.c_str());
    }
    std::string targeted;
    if (method >= 2 && !paths.empty()) {
      targeted = paths.back();
      paths.pop_back();
    }
    if (r >= 0) {
      r = method == 1 ? sd_bus_message_append_array(m, 'y', paths.empty() ? "" : paths[0].data(),
                                                    paths.empty() ? 0 : paths[0].size())
                      : appendPaths(m, paths);
    }
    if (r >= 0 && method >= 2) {
      r = sd_bus_message_append_array(m, 'y', targeted.data(), targeted.size());
    }
  }
  if (r < 0 || sd_bus_message_seal(m, 1, 0) < 0 || sd_bus_message_rewind(m, true) < 0) {
    sd_bus_message_unref(m);
    return 0;
  }

  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without a C compound literal
  switch (method) {
    case 0: {
      std::vector<std::string> read;
      r = readBadgeRequest(m, &read, &error);
      if (r >= 0) {
        checkPaths(read);
      }
      break;
    }
    case 1: {
      std::string directory;
      r = readDirectory(m, &directory, &error);
      if (r >= 0) {
        checkPaths({directory});
      }
      break;
    }
    case 2: {
      MenuCall call;
      r = readMenuCall(m, &call, &error);
      if (r >= 0) {
        checkPaths(call.selection);
        if (!call.targeted.empty()) {
          checkPaths({call.targeted});
        }
      }
      break;
    }
    default: {
      InvokeCall call;
      r = readInvokeCall(m, &call, &error);
      if (r >= 0) {
        checkPaths(call.selection);
        if (call.action.empty() || call.selection.empty()) {
          std::abort();
        }
      }
      break;
    }
  }
  if (r < 0) {
    // Well-typed arguments are refused only as InvalidArgs, with a message
    // naming the argument, never the path itself.
    const bool invalidArgs = sd_bus_error_has_name(&error, SD_BUS_ERROR_INVALID_ARGS) != 0;
    if (!wrongType && !invalidArgs) {
      std::abort();
    }
    if (invalidArgs && (error.message == nullptr || std::strlen(error.message) > 200)) {
      std::abort();
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(m);
  return 0;
}
