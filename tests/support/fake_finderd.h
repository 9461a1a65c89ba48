// A stand-in for bv-finderd on a test's private bus, for what the real
// service never sends (sd-bus only, for the tests of any client): it owns
// the service's name and serves a badge table the test chose. Each path RequestBadges gets is
// answered in a BadgesChanged with the identifier that is the path's last name, broadcast or
// addressed to the caller; the first Behaviour::unansweredRequests calls are not answered at all
// (no reply, no signal), as by a service that stalls. GetMenu answers Behaviour::menu, whatever
// the selection.
//
// Threading: made and destroyed on the test's thread; the bus is served on
// a thread of its own, so that the fake answers whatever the test's thread
// does. The badge table, the delivery and the behaviour are fixed at
// construction; the counters are atomic.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus/bus_interface.h"

namespace bv::testing {

class FakeFinderd {
 public:
  struct Badge {
    std::string iconName;
    std::map<uint32_t, std::string> pngBySize;
  };
  enum class Delivery { kBroadcast, kToCaller };
  // One entry of GetMenu's answer (ssbi).
  struct MenuItem {
    std::string title;
    std::string action;
    bool enabled = true;
    int32_t parent = -1;
  };
  struct Behaviour {
    size_t unansweredRequests = 0;
    std::vector<MenuItem> menu;
  };

  FakeFinderd(std::map<std::string, Badge> badges, Delivery delivery)
      : FakeFinderd(std::move(badges), delivery, Behaviour()) {}
  FakeFinderd(std::map<std::string, Badge> badges, Delivery delivery, Behaviour behaviour)
      : badges_(std::move(badges)), delivery_(delivery), behaviour_(std::move(behaviour)) {
    static const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RequestBadges", "aay", "", &FakeFinderd::requestBadges, 0),
        SD_BUS_METHOD("GetMenu", "uaayay", "a(ssbi)", &FakeFinderd::getMenu, 0),
        SD_BUS_SIGNAL("BadgesChanged", "a(ays)", 0),
        SD_BUS_PROPERTY("Badges", "a{s(ssa{us})}", &FakeFinderd::getBadges, 0,
                        SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_VTABLE_END,
    };
    if (sd_bus_open_user(&bus_) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, bus::kObjectPath, bus::kInterfaceName, kVtable,
                                 this) < 0 ||
        sd_bus_request_name(bus_, bus::kServiceName, 0) < 0) {
      bus_ = sd_bus_flush_close_unref(bus_);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeFinderd() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    sd_bus_flush_close_unref(bus_);
  }
  FakeFinderd(const FakeFinderd&) = delete;
  FakeFinderd& operator=(const FakeFinderd&) = delete;

  bool ok() const { return bus_ != nullptr; }
  // BadgesChanged signals sent with a destination so far.
  size_t addressedSignals() const { return addressed_; }
  // RequestBadges and GetMenu calls received so far.
  size_t requests() const { return requests_; }
  size_t menus() const { return menus_; }

 private:
  void serve() {
    while (!stop_) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) {
        return;
      }
      if (r == 0) {
        // Looks at stop_ at least every 20 ms.
        sd_bus_wait(bus_, 20000);
      }
    }
  }

  static int getBadges(sd_bus* /*bus*/,
                       const char* /*path*/,
                       const char* /*interface*/,
                       const char* /*property*/,
                       sd_bus_message* reply,
                       void* userdata,
                       sd_bus_error* /*error*/) {
    auto* self = static_cast<FakeFinderd*>(userdata);
    int r = sd_bus_message_open_container(reply, 'a', "{s(ssa{us})}");
    for (const auto& [identifier, badge] : self->badges_) {
      r = r < 0 ? r : sd_bus_message_open_container(reply, 'e', "s(ssa{us})");
      r = r < 0 ? r : sd_bus_message_append(reply, "s", identifier.c_str());
      r = r < 0 ? r : sd_bus_message_open_container(reply, 'r', "ssa{us}");
      r = r < 0 ? r
                : sd_bus_message_append(reply, "ss", identifier.c_str(), badge.iconName.c_str());
      r = r < 0 ? r : sd_bus_message_open_container(reply, 'a', "{us}");
      for (const auto& [size, png] : badge.pngBySize) {
        r = r < 0 ? r : sd_bus_message_append(reply, "{us}", size, png.c_str());
      }
      for (int i = 0; i < 3; ++i) {
        r = r < 0 ? r : sd_bus_message_close_container(reply);
      }
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
  }

  static int getMenu(sd_bus_message* call, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<FakeFinderd*>(userdata);
    ++self->menus_;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    r = r < 0 ? r : sd_bus_message_open_container(reply, 'a', "(ssbi)");
    for (const MenuItem& item : self->behaviour_.menu) {
      r = r < 0 ? r
                : sd_bus_message_append(reply, "(ssbi)", item.title.c_str(), item.action.c_str(),
                                        static_cast<int>(item.enabled), item.parent);
    }
    r = r < 0 ? r : sd_bus_message_close_container(reply);
    r = r < 0 ? r : sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int requestBadges(sd_bus_message* call, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<FakeFinderd*>(userdata);
    if (++self->requests_ <= self->behaviour_.unansweredRequests) {
      // Handled, never answered: the caller's call times out.
      return 1;
    }
    std::vector<std::string> paths;
    int r = sd_bus_message_enter_container(call, 'a', "ay");
    while (r >= 0 && sd_bus_message_at_end(call, false) == 0) {
      const void* data = nullptr;
      size_t size = 0;
      r = sd_bus_message_read_array(call, 'y', &data, &size);
      if (r >= 0) {
        paths.emplace_back(static_cast<const char*>(data), size);
      }
    }
    if (r < 0) {
      return r;
    }
    sd_bus_message* signal = nullptr;
    r = sd_bus_message_new_signal(sd_bus_message_get_bus(call), &signal, bus::kObjectPath,
                                  bus::kInterfaceName, "BadgesChanged");
    if (r >= 0 && self->delivery_ == Delivery::kToCaller) {
      r = sd_bus_message_set_destination(signal, sd_bus_message_get_sender(call));
    }
    r = r < 0 ? r : sd_bus_message_open_container(signal, 'a', "(ays)");
    for (const std::string& path : paths) {
      const std::string identifier = path.substr(path.rfind('/') + 1);
      r = r < 0 ? r : sd_bus_message_open_container(signal, 'r', "ays");
      r = r < 0 ? r : sd_bus_message_append_array(signal, 'y', path.data(), path.size());
      r = r < 0 ? r : sd_bus_message_append(signal, "s", identifier.c_str());
      r = r < 0 ? r : sd_bus_message_close_container(signal);
    }
    r = r < 0 ? r : sd_bus_message_close_container(signal);
    r = r < 0 ? r : sd_bus_reply_method_return(call, "");
    r = r < 0 ? r : sd_bus_send(nullptr, signal, nullptr);
    if (r >= 0 && self->delivery_ == Delivery::kToCaller) {
      ++self->addressed_;
    }
    sd_bus_message_unref(signal);
    return r;
  }

  const std::map<std::string, Badge> badges_;
  const Delivery delivery_;
  const Behaviour behaviour_;
  sd_bus* bus_ = nullptr;  // the serving thread's once it runs
  std::atomic<bool> stop_{false};
  std::atomic<size_t> addressed_{0};
  std::atomic<size_t> requests_{0};
  std::atomic<size_t> menus_{0};
  std::thread thread_;  // last: it reads the members above
};

// Menus at and past the interface's bounds (entries in all, levels of
// submenus), for the clients' tests: `taken` says whether a client takes
// the menu or refuses it whole.
struct MenuBoundCase {
  const char* name;
  std::vector<FakeFinderd::MenuItem> menu;
  bool taken;
};
inline std::vector<MenuBoundCase> menuBoundCases() {
  using Item = FakeFinderd::MenuItem;
  const auto nested = [](size_t levels) {
    std::vector<Item> items;
    for (size_t i = 0; i < levels; ++i) {
      items.push_back({"Level " + std::to_string(i), "", true, static_cast<int32_t>(i) - 1});
    }
    items.push_back({"Deepest", "deepest", true, static_cast<int32_t>(levels) - 1});
    return items;
  };
  const auto flat = [](size_t entries) {
    std::vector<Item> items{{"Brindle Vault", "", true, -1}};
    for (size_t i = 1; i < entries; ++i) {
      items.push_back({"Entry " + std::to_string(i), "entry", true, 0});
    }
    return items;
  };
  return {
      {"20000 nested submenus", nested(20000), false},
      {"one level too deep", nested(bus::kMaxMenuDepth), false},
      {"as deep as the bound", nested(bus::kMaxMenuDepth - 1), true},
      {"one entry too many", flat(bus::kMaxMenuEntries + 1), false},
      {"as many entries as the bound", flat(bus::kMaxMenuEntries), true},
  };
}

}  // namespace bv::testing
