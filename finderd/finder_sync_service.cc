#include "finderd/finder_sync_service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "finderd/bus_paths.h"
#include "host/terminal_host.h"
#include "platform/thread.h"

namespace bv::finderd {
namespace {

FinderSyncService* serviceOf(void* userdata) {
  return static_cast<FinderSyncService*>(userdata);
}

int requestBadges(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return serviceOf(userdata)->onRequestBadges(m, error);
}
int beginObserving(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return serviceOf(userdata)->onBeginObserving(m, error, true);
}
int endObserving(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return serviceOf(userdata)->onBeginObserving(m, error, false);
}
int getMenu(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return serviceOf(userdata)->onGetMenu(m, error);
}
int invoke(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return serviceOf(userdata)->onInvoke(m, error);
}
int observedDirectories(sd_bus* /*bus*/,
                        const char* /*path*/,
                        const char* /*interface*/,
                        const char* /*property*/,
                        sd_bus_message* reply,
                        void* userdata,
                        sd_bus_error* /*error*/) {
  return serviceOf(userdata)->appendObservedDirectories(reply);
}
int badges(sd_bus* /*bus*/,
           const char* /*path*/,
           const char* /*interface*/,
           const char* /*property*/,
           sd_bus_message* reply,
           void* userdata,
           sd_bus_error* /*error*/) {
  return serviceOf(userdata)->appendBadges(reply);
}
int nameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  return serviceOf(userdata)->onNameOwnerChanged(m);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("RequestBadges",
                             "aay",
                             SD_BUS_PARAM(paths),
                             "",
                             ,
                             requestBadges,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("BeginObserving",
                             "ay",
                             SD_BUS_PARAM(directory),
                             "",
                             ,
                             beginObserving,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("EndObserving",
                             "ay",
                             SD_BUS_PARAM(directory),
                             "",
                             ,
                             endObserving,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("GetMenu",
                             "uaayay",
                             SD_BUS_PARAM(kind) SD_BUS_PARAM(selection) SD_BUS_PARAM(targeted),
                             "a(ssbi)",
                             SD_BUS_PARAM(items),
                             getMenu,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("Invoke",
                             "saayay",
                             SD_BUS_PARAM(action) SD_BUS_PARAM(selection) SD_BUS_PARAM(targeted),
                             "",
                             ,
                             invoke,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL_WITH_NAMES("BadgesChanged", "a(ays)", SD_BUS_PARAM(changes), 0),
    SD_BUS_PROPERTY("ObservedDirectories",
                    "aay",
                    observedDirectories,
                    0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Badges", "a{s(ssa{us})}", badges, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// Reads one path argument (ay). 0 and `out` set, or a negative errno with
// `error` set.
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

// Reads a path array argument (aay), at most kMaxPathsPerCall paths.
int readPaths(sd_bus_message* m,
              const char* argument,
              std::vector<std::string>* out,
              sd_bus_error* error) {
  int r = sd_bus_message_enter_container(m, 'a', "ay");
  if (r < 0) {
    return r;
  }
  for (;;) {
    r = sd_bus_message_at_end(m, false);
    if (r < 0) {
      return r;
    }
    if (r > 0) {
      break;
    }
    if (out->size() == kMaxPathsPerCall) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS,
                               "%s: more than %zu paths in one call", argument, kMaxPathsPerCall);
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
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "%s",
                               refusedPathMessage(argument, out->size(), problem).c_str());
    }
    out->push_back(std::move(path));
  }
  return sd_bus_message_exit_container(m);
}

// Reads the selection (aay) and the targeted item (ay, empty for none) that
// GetMenu and Invoke take.
int readSelection(sd_bus_message* m,
                  std::vector<std::string>* selection,
                  std::string* targeted,
                  sd_bus_error* error) {
  const int r = readPaths(m, "selection", selection, error);
  return r < 0 ? r : readPath(m, "targeted", true, targeted, error);
}

int appendPath(sd_bus_message* m, const std::string& path) {
  return sd_bus_message_append_array(m, 'y', path.data(), path.size());
}

std::vector<FileURL> selectionURLs(const std::vector<std::string>& paths) {
  // The directory flag comes from what is there, as a file manager knows
  // it of the items it shows.
  std::vector<FileURL> urls;
  urls.reserve(paths.size());
  for (const std::string& path : paths) {
    urls.push_back(host::urlForArgument(path));
  }
  return urls;
}

void appendFlatItems(const Menu& menu, int32_t parent, std::vector<FlatMenuItem>* out) {
  for (const MenuItem& item : menu.items) {
    FlatMenuItem flat;
    flat.title = item.title;
    flat.action = item.action;
    flat.enabled = item.enabled;
    flat.parent = parent;
    out->push_back(std::move(flat));
    if (item.submenu) {
      appendFlatItems(*item.submenu, static_cast<int32_t>(out->size() - 1), out);
    }
  }
}

}  // namespace

std::vector<FlatMenuItem> flattenMenu(const Menu& menu) {
  std::vector<FlatMenuItem> items;
  appendFlatItems(menu, -1, &items);
  return items;
}

FinderSyncService::FinderSyncService(Parts parts)
    : parts_(std::move(parts)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FinderSyncService::~FinderSyncService() {
  // stop() ran, or start() never did: no other thread uses the connection.
  for (auto& [id, call] : keptCalls_) {
    sd_bus_message_unref(call);
  }
  sd_bus_slot_unref(ownerSlot_);
  sd_bus_slot_unref(objectSlot_);
  sd_bus_flush_close_unref(bus_);
  if (wakeFd_ >= 0) {
    close(wakeFd_);
  }
}

std::shared_ptr<FinderSyncService> FinderSyncService::connect(Parts parts, std::string* error) {
  auto service = std::make_shared<FinderSyncService>(std::move(parts));
  if (service->wakeFd_ < 0) {
    *error = std::string("cannot make an eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  int r = sd_bus_open_user(&service->bus_);
  if (r < 0) {
    *error = std::string("no session bus: ") + std::strerror(-r);
    return nullptr;
  }
  r = sd_bus_add_object_vtable(service->bus_, &service->objectSlot_, kObjectPath, kInterfaceName,
                               kVtable, service.get());
  if (r < 0) {
    *error = std::string("cannot serve the object: ") + std::strerror(-r);
    return nullptr;
  }
  // Clients that leave the bus end their observations.
  r = sd_bus_match_signal(service->bus_, &service->ownerSlot_, "org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                          nameOwnerChanged, service.get());
  if (r < 0) {
    *error = std::string("cannot follow the clients on the bus: ") + std::strerror(-r);
    return nullptr;
  }
  return service;
}

bool FinderSyncService::start(std::function<void(const std::string& reason)> onLost,
                              std::string* error) {
  onLost_ = std::move(onLost);
  const int r = sd_bus_request_name(bus_, kServiceName, 0);
  if (r < 0) {
    *error = r == -EEXIST ? std::string("another process owns ") + kServiceName
                          : std::string("cannot own ") + kServiceName + ": " + std::strerror(-r);
    return false;
  }
  thread_ = std::thread([this] { serve(); });
  return true;
}

void FinderSyncService::stop() {
  if (thread_.joinable()) {
    stopping_.store(true);
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (bus_ == nullptr) {
    return;
  }
  // Queued signals and replies go out before the name does, so a client
  // sees what was sent before it sees the service leave.
  std::vector<BusWork> work;
  {
    MutexLock lock(mu_);
    work.swap(outbox_);
  }
  for (BusWork& w : work) {
    w(bus_);
  }
  for (auto& [id, call] : keptCalls_) {
    sd_bus_reply_method_errorf(call, SD_BUS_ERROR_NO_REPLY, "%s is stopping", kServiceName);
    sd_bus_message_unref(call);
  }
  keptCalls_.clear();
  if (sd_bus_is_open(bus_) > 0) {
    sd_bus_release_name(bus_, kServiceName);
  }
  sd_bus_flush(bus_);
}

void FinderSyncService::post(BusWork work) {
  {
    MutexLock lock(mu_);
    outbox_.push_back(std::move(work));
  }
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void FinderSyncService::onMain(std::function<void(FinderSyncService&)> task) {
  parts_.mainQueue->async([weak = weak_from_this(), task = std::move(task)] {
    if (auto self = weak.lock()) {
      task(*self);
    }
  });
}

uint64_t FinderSyncService::keep(sd_bus_message* call) {
  const uint64_t id = nextCallId_++;
  keptCalls_[id] = sd_bus_message_ref(call);
  return id;
}

void FinderSyncService::answer(uint64_t id, std::function<void(sd_bus_message* call)> reply) {
  post([this, id, reply = std::move(reply)](sd_bus* /*bus*/) {
    auto it = keptCalls_.find(id);
    if (it == keptCalls_.end()) {
      return;
    }
    sd_bus_message* call = it->second;
    keptCalls_.erase(it);
    reply(call);
    sd_bus_message_unref(call);
  });
}

void FinderSyncService::serve() {
  setCurrentThreadName("bv.finderd.bus");
  std::string lost;
  while (!stopping_.load()) {
    std::vector<BusWork> work;
    {
      MutexLock lock(mu_);
      work.swap(outbox_);
    }
    for (BusWork& w : work) {
      w(bus_);
    }
    int r = 0;
    do {
      r = sd_bus_process(bus_, nullptr);
    } while (r > 0);
    if (r < 0) {
      lost = std::strerror(-r);
      break;
    }
    pollfd fds[2] = {};
    fds[0].fd = sd_bus_get_fd(bus_);
    fds[0].events = static_cast<short>(sd_bus_get_events(bus_));
    fds[1].fd = wakeFd_;
    fds[1].events = POLLIN;
    int timeoutMs = -1;
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t nowUs =
          static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
      timeoutMs =
          until <= nowUs
              ? 0
              : static_cast<int>(std::min<uint64_t>((until - nowUs + 999) / 1000, 60 * 1000));
    }
    if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
      lost = std::strerror(errno);
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      (void)!read(wakeFd_, &count, sizeof count);
    }
  }
  if (!lost.empty() && !stopping_.load() && onLost_) {
    onLost_(lost);
  }
}

int FinderSyncService::onRequestBadges(sd_bus_message* call, sd_bus_error* error) {
  std::vector<std::string> paths;
  int r = readPaths(call, "paths", &paths, error);
  if (r < 0) {
    return r;
  }
  const auto count = static_cast<int64_t>(paths.size());
  if (waitingRequests_.load() + count > kMaxWaitingBadgeRequests) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_LIMITS_EXCEEDED,
                             "more than %lld badge requests are waiting; ask again later",
                             static_cast<long long>(kMaxWaitingBadgeRequests));
  }
  waitingRequests_.fetch_add(count);
  for (size_t begin = 0; begin < paths.size(); begin += kBadgeRequestSlice) {
    const size_t end = std::min(paths.size(), begin + kBadgeRequestSlice);
    std::vector<std::string> slice(std::make_move_iterator(paths.begin() + begin),
                                   std::make_move_iterator(paths.begin() + end));
    parts_.mainQueue->async(
        [weak = weak_from_this(), extension = parts_.extension, slice = std::move(slice)] {
          auto self = weak.lock();
          if (auto target = extension.lock()) {
            for (const std::string& path : slice) {
              target->requestBadgeIdentifierForURL(FileURL::fileURLWithPath(path));
            }
          }
          if (self) {
            self->waitingRequests_.fetch_sub(static_cast<int64_t>(slice.size()));
          }
        });
  }
  return sd_bus_reply_method_return(call, "");
}

int FinderSyncService::onBeginObserving(sd_bus_message* call, sd_bus_error* error, bool begin) {
  std::string path;
  const int r = readPath(call, "directory", false, &path, error);
  if (r < 0) {
    return r;
  }
  const char* sender = sd_bus_message_get_sender(call);
  onMain([client = std::string(sender == nullptr ? "" : sender), path,
          begin](FinderSyncService& self) {
    self.observe(client, FileURL::fileURLWithPath(path, true), begin);
  });
  return sd_bus_reply_method_return(call, "");
}

int FinderSyncService::onGetMenu(sd_bus_message* call, sd_bus_error* error) {
  uint32_t kind = 0;
  int r = sd_bus_message_read(call, "u", &kind);
  if (r < 0) {
    return r;
  }
  std::vector<std::string> selection;
  std::string targeted;
  r = readSelection(call, &selection, &targeted, error);
  if (r < 0) {
    return r;
  }
  const uint64_t id = keep(call);
  onMain([id, kind, selection = std::move(selection),
          targeted = std::move(targeted)](FinderSyncService& self) {
    Menu menu;
    if (auto extension = self.parts_.extension.lock()) {
      std::optional<FileURL> target;
      if (!targeted.empty()) {
        target = host::urlForArgument(targeted);
      }
      // Every kind is a kind: the extension builds the same menu for each.
      self.parts_.host->withSelection(selectionURLs(selection), target, [&] {
        menu = extension->menuForMenuKind(static_cast<MenuKind>(kind));
      });
    }
    self.answer(id, [items = flattenMenu(menu)](sd_bus_message* kept) {
      sd_bus_message* reply = nullptr;
      int sent = sd_bus_message_new_method_return(kept, &reply);
      if (sent >= 0) {
        sent = sd_bus_message_open_container(reply, 'a', "(ssbi)");
      }
      for (const FlatMenuItem& item : items) {
        if (sent >= 0) {
          sent = sd_bus_message_append(reply, "(ssbi)", item.title.c_str(), item.action.c_str(),
                                       static_cast<int>(item.enabled), item.parent);
        }
      }
      if (sent >= 0) {
        sent = sd_bus_message_close_container(reply);
      }
      if (sent >= 0) {
        sent = sd_bus_send(nullptr, reply, nullptr);
      }
      if (sent < 0) {
        sd_bus_reply_method_errorf(kept, SD_BUS_ERROR_FAILED, "cannot send the menu: %s",
                                   std::strerror(-sent));
      }
      sd_bus_message_unref(reply);
    });
  });
  return 1;
}

int FinderSyncService::onInvoke(sd_bus_message* call, sd_bus_error* error) {
  const char* actionText = nullptr;
  int r = sd_bus_message_read(call, "s", &actionText);
  if (r < 0) {
    return r;
  }
  std::string action = actionText == nullptr ? "" : actionText;
  std::vector<std::string> selection;
  std::string targeted;
  r = readSelection(call, &selection, &targeted, error);
  if (r < 0) {
    return r;
  }
  if (action.empty()) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "action: the action id is empty");
  }
  if (selection.empty()) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS,
                             "selection: an action needs at least one selected item");
  }
  const uint64_t id = keep(call);
  onMain([id, action = std::move(action), selection = std::move(selection),
          targeted = std::move(targeted)](FinderSyncService& self) {
    bool performed = false;
    bool gone = true;
    if (auto extension = self.parts_.extension.lock()) {
      gone = false;
      std::optional<FileURL> target;
      if (!targeted.empty()) {
        target = host::urlForArgument(targeted);
      }
      self.parts_.host->withSelection(selectionURLs(selection), target, [&] {
        MenuItem sender("", action, "");
        performed = extension->performMenuAction(action, sender);
      });
    }
    self.answer(id, [action, performed, gone](sd_bus_message* kept) {
      if (performed) {
        sd_bus_reply_method_return(kept, "");
      } else if (gone) {
        sd_bus_reply_method_errorf(kept, SD_BUS_ERROR_NO_REPLY, "%s is stopping", kServiceName);
      } else {
        sd_bus_reply_method_errorf(kept, SD_BUS_ERROR_UNKNOWN_METHOD,
                                   "action: the extension has no action \"%s\"", action.c_str());
      }
    });
  });
  return 1;
}

int FinderSyncService::onNameOwnerChanged(sd_bus_message* signal) {
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) < 0 || name == nullptr) {
    return 0;
  }
  // A unique name that loses its owner is a client that left the bus.
  if (name[0] == ':' && (newOwner == nullptr || newOwner[0] == '\0')) {
    onMain([client = std::string(name)](FinderSyncService& self) { self.releaseClient(client); });
  }
  return 0;
}

int FinderSyncService::appendObservedDirectories(sd_bus_message* reply) {
  int r = sd_bus_message_open_container(reply, 'a', "ay");
  for (const FileURL& url : parts_.host->state().directories()) {
    if (r >= 0) {
      r = appendPath(reply, url.path());
    }
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

int FinderSyncService::appendBadges(sd_bus_message* reply) {
  int r = sd_bus_message_open_container(reply, 'a', "{s(ssa{us})}");
  for (const auto& [identifier, badge] : parts_.badges) {
    if (r >= 0) {
      r = sd_bus_message_open_container(reply, 'e', "s(ssa{us})");
    }
    if (r >= 0) {
      r = sd_bus_message_append(reply, "s", identifier.c_str());
    }
    if (r >= 0) {
      r = sd_bus_message_open_container(reply, 'r', "ssa{us}");
    }
    if (r >= 0) {
      r = sd_bus_message_append(reply, "ss", badge.label.c_str(), badge.iconName.c_str());
    }
    if (r >= 0) {
      r = sd_bus_message_open_container(reply, 'a', "{us}");
    }
    for (const auto& [size, path] : badge.pngBySize) {
      if (r >= 0) {
        r = sd_bus_message_append(reply, "{us}", size, path.c_str());
      }
    }
    for (int i = 0; i < 3 && r >= 0; ++i) {
      r = sd_bus_message_close_container(reply);
    }
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

void FinderSyncService::badgesChanged(std::vector<BadgeChange> changes) {
  post([this, changes = std::move(changes)](sd_bus* bus) {
    for (size_t begin = 0; begin < changes.size(); begin += kMaxChangesPerSignal) {
      const size_t end = std::min(changes.size(), begin + kMaxChangesPerSignal);
      sd_bus_message* signal = nullptr;
      int r = sd_bus_message_new_signal(bus, &signal, kObjectPath, kInterfaceName, "BadgesChanged");
      if (r >= 0) {
        r = sd_bus_message_open_container(signal, 'a', "(ays)");
      }
      for (size_t i = begin; i < end && r >= 0; ++i) {
        r = sd_bus_message_open_container(signal, 'r', "ays");
        if (r >= 0) {
          r = appendPath(signal, changes[i].path);
        }
        if (r >= 0) {
          r = sd_bus_message_append(signal, "s", changes[i].identifier.c_str());
        }
        if (r >= 0) {
          r = sd_bus_message_close_container(signal);
        }
      }
      if (r >= 0) {
        r = sd_bus_message_close_container(signal);
      }
      if (r >= 0) {
        r = sd_bus_send(bus, signal, nullptr);
      }
      sd_bus_message_unref(signal);
      if (r < 0) {
        BV_LOG_ERROR(*parts_.log, "bv-finderd: could not send %zu badge changes (%{public}s)",
                     end - begin, std::strerror(-r));
      }
    }
  });
}

void FinderSyncService::directoriesChanged() {
  post([](sd_bus* bus) {
    sd_bus_emit_properties_changed(bus, kObjectPath, kInterfaceName, "ObservedDirectories",
                                   nullptr);
  });
}

void FinderSyncService::observe(const std::string& client, const FileURL& directory, bool begin) {
  auto extension = parts_.extension.lock();
  if (begin) {
    ++observations_[client][directory];
    if (++observed_[directory] == 1 && extension) {
      extension->beginObservingDirectoryAtURL(directory);
    }
    return;
  }
  auto mine = observations_.find(client);
  if (mine == observations_.end()) {
    return;
  }
  auto it = mine->second.find(directory);
  if (it == mine->second.end()) {
    return;  // not begun by this client
  }
  if (--it->second == 0) {
    mine->second.erase(it);
    if (mine->second.empty()) {
      observations_.erase(mine);
    }
  }
  if (--observed_[directory] == 0) {
    observed_.erase(directory);
    if (extension) {
      extension->endObservingDirectoryAtURL(directory);
    }
  }
}

void FinderSyncService::releaseClient(const std::string& client) {
  auto mine = observations_.find(client);
  if (mine == observations_.end()) {
    return;
  }
  const std::map<FileURL, size_t> held = std::move(mine->second);
  observations_.erase(mine);
  auto extension = parts_.extension.lock();
  for (const auto& [directory, count] : held) {
    auto it = observed_.find(directory);
    if (it == observed_.end()) {
      continue;
    }
    it->second -= std::min(it->second, count);
    if (it->second == 0) {
      observed_.erase(it);
      if (extension) {
        extension->endObservingDirectoryAtURL(directory);
      }
    }
  }
}

}  // namespace bv::finderd
