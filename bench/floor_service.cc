// bv_bench_floor_service: the least an activated sd-bus session service
// does before it answers, as the floor of bv-finderd's start. It serves
// GetMenu (an empty menu) and RequestBadges (no answer) on the object and
// interface of bv-finderd under a name of its own, takes the name, and
// answers until the bus goes away or SIGTERM comes.
//
// Threading: one thread.
#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdio>

#include "bus/bus_interface.h"

namespace {

constexpr char kName[] = "kesto.BrindleVault.BenchFloor";

int emptyMenu(sd_bus_message* call, void* /*userdata*/, sd_bus_error* /*error*/) {
  return sd_bus_reply_method_return(call, "a(ssbi)", 0);
}

int noBadges(sd_bus_message* call, void* /*userdata*/, sd_bus_error* /*error*/) {
  return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetMenu", "uaayay", "a(ssbi)", emptyMenu, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RequestBadges", "aay", "", noBadges, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main() {
  std::signal(SIGTERM, SIG_DFL);
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, bv::bus::kObjectPath, bv::bus::kInterfaceName, kVtable,
                               nullptr) < 0 ||
      sd_bus_request_name(bus, kName, 0) < 0) {
    std::fprintf(stderr, "bv_bench_floor_service: cannot serve %s\n", kName);
    return 1;
  }
  for (;;) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      break;
    }
    if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) {
      break;
    }
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
