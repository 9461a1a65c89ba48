// bv-finderd for a test or a benchmark: a private session bus that starts
// the service of this build on the first call (activation), with its runtime
// and data directories in a temporary directory and its log in a file, and
// a client of the service's interface written on sd-bus.
//
// Threading: one thread drives a FinderdSession and its clients.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bus/bus_interface.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

namespace bv::testing {

inline constexpr const char* kFinderdName = bus::kServiceName;
inline constexpr const char* kFinderdPath = bus::kObjectPath;
inline constexpr const char* kFinderdInterface = bus::kInterfaceName;

struct MenuEntry {
  std::string title;
  std::string action;
  bool enabled = false;
  int parent = -1;
  bool operator==(const MenuEntry&) const = default;
};

// The outcome of a call: ok, or the error's name and message.
struct CallResult {
  std::string errorName;
  std::string errorMessage;
  bool ok() const { return errorName.empty(); }
};

// A call sent without waiting: its outcome once `done`, and the serial
// (cookie) of the service's answer, which orders it among everything else
// the service sent on its one connection.
struct PendingCall {
  bool done = false;
  CallResult result;
  uint64_t answerCookie = 0;
};

// One connection to the private bus, as a file manager's plugin would have.
class FinderdClient {
 public:
  FinderdClient() {
    if (sd_bus_open_user(&bus_) < 0) {
      bus_ = nullptr;
      return;
    }
    sd_bus_match_signal(bus_, nullptr, nullptr, kFinderdPath, kFinderdInterface, "BadgesChanged",
                        &FinderdClient::onBadgesChanged, this);
  }
  ~FinderdClient() { close(); }
  FinderdClient(const FinderdClient&) = delete;
  FinderdClient& operator=(const FinderdClient&) = delete;

  bool ok() const { return bus_ != nullptr; }
  // Also receives the BadgesChanged the service sends other clients (a
  // bus that allows eavesdropping, as the private ones here do): for a
  // benchmark that watches what another process is answered.
  bool eavesdrop() {
    return sd_bus_add_match(bus_, nullptr,
                            "type='signal',interface='kesto.BrindleVault.FinderSync1',"
                            "member='BadgesChanged',eavesdrop='true'",
                            nullptr, nullptr) >= 0;
  }
  // Leaves the bus, as a file manager that quits.
  void close() {
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }

  CallResult requestBadges(const std::vector<std::string>& paths) {
    return call("RequestBadges", [&](sd_bus_message* m) { return appendPaths(m, paths); });
  }
  // The same two calls sent without waiting for the answer.
  std::shared_ptr<PendingCall> requestBadgesAsync(const std::vector<std::string>& paths) {
    return callAsync("RequestBadges", [&](sd_bus_message* m) { return appendPaths(m, paths); });
  }
  std::shared_ptr<PendingCall> menuAsync(const std::vector<std::string>& selection) {
    return callAsync("GetMenu", [&](sd_bus_message* m) {
      int r = sd_bus_message_append(m, "u", 0u);
      if (r >= 0) {
        r = appendPaths(m, selection);
      }
      return r < 0 ? r : sd_bus_message_append_array(m, 'y', "", 0);
    });
  }
  // A call to the bus itself: once answered, the bus has passed on every
  // message this client sent before it.
  bool roundTrip() {
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetId", nullptr, &reply, "");
    sd_bus_message_unref(reply);
    return r >= 0;
  }
  // Whether `name` has an owner on the bus (asked of the bus, so once false
  // the bus has told every client that it left).
  bool nameHasOwner(const std::string& name) {
    sd_bus_message* reply = nullptr;
    int has = 0;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                           name.c_str()) >= 0) {
      sd_bus_message_read(reply, "b", &has);
    }
    sd_bus_message_unref(reply);
    return has != 0;
  }
  std::string uniqueName() {
    const char* name = nullptr;
    return sd_bus_get_unique_name(bus_, &name) >= 0 && name != nullptr ? name : "";
  }
  CallResult observe(const std::string& directory, bool begin) {
    return call(begin ? "BeginObserving" : "EndObserving", [&](sd_bus_message* m) {
      return sd_bus_message_append_array(m, 'y', directory.data(), directory.size());
    });
  }
  // ReleaseVolume; `released` gets the answer.
  CallResult releaseVolume(const std::string& volume, bool* released = nullptr) {
    return call(
        "ReleaseVolume",
        [&](sd_bus_message* m) {
          return sd_bus_message_append_array(m, 'y', volume.data(), volume.size());
        },
        [&](sd_bus_message* reply) {
          int answer = 0;
          if (sd_bus_message_read(reply, "b", &answer) >= 0 && released != nullptr) {
            *released = answer != 0;
          }
        });
  }
  std::shared_ptr<PendingCall> observeAsync(const std::string& directory) {
    return callAsync("BeginObserving", [&](sd_bus_message* m) {
      return sd_bus_message_append_array(m, 'y', directory.data(), directory.size());
    });
  }
  CallResult invoke(const std::string& action,
                    const std::vector<std::string>& selection,
                    const std::string& targeted = "") {
    return call("Invoke", [&](sd_bus_message* m) {
      int r = sd_bus_message_append(m, "s", action.c_str());
      if (r >= 0) {
        r = appendPaths(m, selection);
      }
      return r < 0 ? r : sd_bus_message_append_array(m, 'y', targeted.data(), targeted.size());
    });
  }
  std::vector<MenuEntry> menu(const std::vector<std::string>& selection,
                              uint32_t kind = 0,
                              CallResult* result = nullptr) {
    std::vector<MenuEntry> entries;
    const CallResult outcome = call(
        "GetMenu",
        [&](sd_bus_message* m) {
          int r = sd_bus_message_append(m, "u", kind);
          if (r >= 0) {
            r = appendPaths(m, selection);
          }
          return r < 0 ? r : sd_bus_message_append_array(m, 'y', "", 0);
        },
        [&](sd_bus_message* reply) {
          if (sd_bus_message_enter_container(reply, 'a', "(ssbi)") < 0) {
            return;
          }
          const char* title = nullptr;
          const char* action = nullptr;
          int enabled = 0;
          int32_t parent = 0;
          while (sd_bus_message_read(reply, "(ssbi)", &title, &action, &enabled, &parent) > 0) {
            entries.push_back({title, action, enabled != 0, parent});
          }
        });
    if (result != nullptr) {
      *result = outcome;
    }
    return entries;
  }
  // Badges: identifier -> (label, icon name, size -> PNG path).
  struct Badge {
    std::string label;
    std::string iconName;
    std::map<uint32_t, std::string> pngBySize;
  };
  std::map<std::string, Badge> badges() {
    std::map<std::string, Badge> out;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without a C compound literal
    if (sd_bus_get_property(bus_, kFinderdName, kFinderdPath, kFinderdInterface, "Badges", &error,
                            &reply, "a{s(ssa{us})}") >= 0) {
      sd_bus_message_enter_container(reply, 'a', "{s(ssa{us})}");
      while (sd_bus_message_enter_container(reply, 'e', "s(ssa{us})") > 0) {
        const char* id = nullptr;
        const char* label = nullptr;
        const char* icon = nullptr;
        sd_bus_message_read(reply, "s", &id);
        sd_bus_message_enter_container(reply, 'r', "ssa{us}");
        sd_bus_message_read(reply, "ss", &label, &icon);
        Badge& badge = out[id];
        badge.label = label;
        badge.iconName = icon;
        sd_bus_message_enter_container(reply, 'a', "{us}");
        uint32_t size = 0;
        const char* path = nullptr;
        while (sd_bus_message_read(reply, "{us}", &size, &path) > 0) {
          badge.pngBySize[size] = path;
        }
        sd_bus_message_exit_container(reply);
        sd_bus_message_exit_container(reply);
        sd_bus_message_exit_container(reply);
      }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return out;
  }
  std::vector<std::string> observedDirectories() {
    std::vector<std::string> out;
    sd_bus_message* reply = nullptr;
    if (sd_bus_get_property(bus_, kFinderdName, kFinderdPath, kFinderdInterface,
                            "ObservedDirectories", nullptr, &reply, "aay") >= 0) {
      readPaths(reply, &out);
    }
    sd_bus_message_unref(reply);
    return out;
  }
  // The process that owns the service's name; 0 when none does.
  pid_t servicePid() {
    sd_bus_message* reply = nullptr;
    uint32_t pid = 0;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixProcessID", nullptr, &reply,
                           "s", kFinderdName) >= 0) {
      sd_bus_message_read(reply, "u", &pid);
    }
    sd_bus_message_unref(reply);
    return static_cast<pid_t>(pid);
  }
  // The live introspection of the service's object.
  std::string introspect() {
    sd_bus_message* reply = nullptr;
    std::string xml;
    const char* text = nullptr;
    if (sd_bus_call_method(bus_, kFinderdName, kFinderdPath, "org.freedesktop.DBus.Introspectable",
                           "Introspect", nullptr, &reply, "") >= 0 &&
        sd_bus_message_read(reply, "s", &text) >= 0) {
      xml = text;
    }
    sd_bus_message_unref(reply);
    return xml;
  }

  // Reads the bus until `done` holds, or the time is up (a guard against a
  // hang, not a measure). False on timeout.
  bool waitFor(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) {
        return false;
      }
      if (r > 0) {
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return done();
      }
      // Looks again at least every 10 ms: `done` may watch more than the bus.
      sd_bus_wait(bus_, static_cast<uint64_t>(std::min<int64_t>(left.count(), 10000)));
    }
    return true;
  }
  // Dispatches what has come so far (a call's wait leaves signals queued).
  void dispatchQueued() {
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
  }
  bool waitForBadge(const std::string& path, const std::string& identifier) {
    return waitFor([&] {
      auto it = badges_.find(path);
      return it != badges_.end() && it->second == identifier;
    });
  }

  // What the BadgesChanged signals said: the last identifier per path, every
  // change in order, and how many signals came.
  std::optional<std::string> badgeFor(const std::string& path) const {
    auto it = badges_.find(path);
    return it == badges_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  const std::vector<std::pair<std::string, std::string>>& changes() const { return changes_; }
  size_t signalCount() const { return signals_; }
  // The serial of the signal that carried the change of `path` last; 0 for
  // none.
  uint64_t cookieFor(const std::string& path) const {
    auto it = cookies_.find(path);
    return it == cookies_.end() ? 0 : it->second;
  }
  // The serial of the last BadgesChanged that came; 0 before any.
  uint64_t lastSignalCookie() const { return lastCookie_; }
  // The same for the paths under `directory` alone, and how many signals
  // carried them. A test's service badges every product volume mounted on
  // the machine, so tests running at once see each other's changes.
  std::vector<std::pair<std::string, std::string>> changesUnder(
      const std::string& directory) const {
    std::vector<std::pair<std::string, std::string>> under;
    for (const auto& change : changes_) {
      if (isUnder(change.first, directory)) {
        under.push_back(change);
      }
    }
    return under;
  }
  size_t signalCountUnder(const std::string& directory) const {
    std::set<size_t> carriers;
    for (size_t i = 0; i < changes_.size(); ++i) {
      if (isUnder(changes_[i].first, directory)) {
        carriers.insert(changeSignals_[i]);
      }
    }
    return carriers.size();
  }

 private:
  static bool isUnder(const std::string& path, const std::string& directory) {
    return path.size() > directory.size() && path.starts_with(directory) &&
           path[directory.size()] == '/';
  }

  static int appendPaths(sd_bus_message* m, const std::vector<std::string>& paths) {
    int r = sd_bus_message_open_container(m, 'a', "ay");
    for (const std::string& path : paths) {
      if (r >= 0) {
        r = sd_bus_message_append_array(m, 'y', path.data(), path.size());
      }
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
  }
  static void readPaths(sd_bus_message* m, std::vector<std::string>* out) {
    if (sd_bus_message_enter_container(m, 'a', "ay") < 0) {
      return;
    }
    while (sd_bus_message_at_end(m, false) == 0) {
      const void* data = nullptr;
      size_t size = 0;
      if (sd_bus_message_read_array(m, 'y', &data, &size) < 0) {
        return;
      }
      out->emplace_back(static_cast<const char*>(data), size);
    }
  }

  static int onBadgesChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<FinderdClient*>(userdata);
    ++self->signals_;
    uint64_t cookie = 0;
    sd_bus_message_get_cookie(m, &cookie);
    self->lastCookie_ = cookie;
    if (sd_bus_message_enter_container(m, 'a', "(ays)") < 0) {
      return 0;
    }
    while (sd_bus_message_enter_container(m, 'r', "ays") > 0) {
      const void* data = nullptr;
      size_t size = 0;
      const char* identifier = nullptr;
      sd_bus_message_read_array(m, 'y', &data, &size);
      sd_bus_message_read(m, "s", &identifier);
      sd_bus_message_exit_container(m);
      std::string path(static_cast<const char*>(data), size);
      self->badges_[path] = identifier;
      self->cookies_[path] = cookie;
      self->changes_.emplace_back(std::move(path), identifier);
      self->changeSignals_.push_back(self->signals_);
    }
    return 0;
  }

  CallResult call(const char* member,
                  const std::function<int(sd_bus_message*)>& append,
                  const std::function<void(sd_bus_message*)>& read = nullptr) {
    CallResult result;
    sd_bus_message* message = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without a C compound literal
    int r = sd_bus_message_new_method_call(bus_, &message, kFinderdName, kFinderdPath,
                                           kFinderdInterface, member);
    if (r >= 0) {
      r = append(message);
    }
    if (r >= 0) {
      r = sd_bus_call(bus_, message, 0, &error, &reply);
    }
    if (r < 0) {
      result.errorName = error.name != nullptr ? error.name : "local";
      result.errorMessage = error.message != nullptr ? error.message : std::strerror(-r);
    } else if (read) {
      read(reply);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(message);
    sd_bus_message_unref(reply);
    return result;
  }

  std::shared_ptr<PendingCall> callAsync(const char* member,
                                         const std::function<int(sd_bus_message*)>& append) {
    auto pending = std::make_shared<PendingCall>();
    sd_bus_message* message = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &message, kFinderdName, kFinderdPath,
                                           kFinderdInterface, member);
    if (r >= 0) {
      r = append(message);
    }
    if (r >= 0) {
      // The bus holds the slot until the answer came or the connection
      // closed; the slot's end lets go of the pending call.
      auto* held = new std::shared_ptr<PendingCall>(pending);
      sd_bus_slot* slot = nullptr;
      r = sd_bus_call_async(bus_, &slot, message, &FinderdClient::onAnswer, held, 0);
      if (r < 0) {
        delete held;
      } else {
        sd_bus_slot_set_destroy_callback(slot, [](void* userdata) {
          delete static_cast<std::shared_ptr<PendingCall>*>(userdata);
        });
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
      }
    }
    if (r < 0) {
      pending->done = true;
      pending->result.errorName = "local";
      pending->result.errorMessage = std::strerror(-r);
    }
    sd_bus_message_unref(message);
    return pending;
  }
  static int onAnswer(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    PendingCall& pending = **static_cast<std::shared_ptr<PendingCall>*>(userdata);
    pending.done = true;
    sd_bus_message_get_cookie(m, &pending.answerCookie);
    if (const sd_bus_error* error = sd_bus_message_get_error(m)) {
      pending.result.errorName = error->name != nullptr ? error->name : "";
      pending.result.errorMessage = error->message != nullptr ? error->message : "";
    }
    return 0;
  }

  sd_bus* bus_ = nullptr;
  std::map<std::string, uint64_t> cookies_;
  uint64_t lastCookie_ = 0;
  std::map<std::string, std::string> badges_;
  std::vector<std::pair<std::string, std::string>> changes_;
  std::vector<size_t> changeSignals_;  // the signal each change came in, by its number
  size_t signals_ = 0;
};

// Starts the bv-finderd at `binary` by hand, as a session would without
// activation, on the bus of DBUS_SESSION_BUS_ADDRESS; its standard error
// goes to `log`. The process id, or -1 when it could not be started.
inline pid_t startFinderd(const std::string& binary, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A private bus that activates the bv-finderd of this build, with the
// service's XDG_RUNTIME_DIR and XDG_DATA_HOME in a temporary directory.
class FinderdSession {
 public:
  // `serviceDirectory` holds the activation file of the service to start.
  // `cacheHome` is the user's cache directory (XDG_CACHE_HOME), which
  // outlives a session; "" for one of this session's own.
  explicit FinderdSession(const std::string& serviceDirectory, const std::string& cacheHome = "") {
    for (const char* sub : {"run", "data", "bus", "cache"}) {
      std::filesystem::create_directories(dir_ / sub);
    }
    chmod((dir_ / "run").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", cacheHome.empty() ? (dir_ / "cache").c_str() : cacheHome.c_str(), 1);
    bus_ = std::make_unique<PrivateSessionBus>(serviceDirectory, dir_ / "bus", logPath());
  }
  ~FinderdSession() {
    stopService();
    bus_.reset();
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
  }

  bool ok() const { return bus_->ok(); }
  std::string dir(const std::string& sub) const { return dir_ / sub; }
  std::string logPath() const { return dir_ / "service.log"; }
  // What the service (and the bus) wrote to standard error so far.
  std::string log() const {
    std::ifstream in(logPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  size_t logCount(const std::string& needle) const {
    const std::string text = log();
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
      ++count;
    }
    return count;
  }

  // The sanitizer reports the service's log holds (the log is its standard
  // error): the first line of each, none when it is clean.
  std::vector<std::string> sanitizerReports() const {
    std::vector<std::string> reports;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      for (const char* report :
           {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:"}) {
        if (line.find(report) != std::string::npos) {
          reports.push_back(line);
        }
      }
    }
    return reports;
  }

  // Ends the bus daemon now (its clients see their connections close) and
  // waits for it to exit.
  void stopBus() { bus_->stop(); }

  // Ends the running service with `signo` and waits until its name is gone
  // and the process has ended. False when it did not end in time.
  bool stopService(int signo = SIGTERM) {
    FinderdClient client;
    if (!client.ok()) {
      return true;
    }
    const pid_t pid = client.servicePid();
    if (pid <= 0) {
      return true;
    }
    kill(pid, signo);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (client.servicePid() == 0 && kill(pid, 0) != 0) {
        return true;
      }
      client.waitFor([] { return false; }, std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  TempDir temp_;
  std::filesystem::path dir_ = temp_.path();
  std::unique_ptr<PrivateSessionBus> bus_;
};

}  // namespace bv::testing
