// A freedesktop notification service for a test: it takes the name
// org.freedesktop.Notifications on the session bus of
// DBUS_SESSION_BUS_ADDRESS (a private bus the test started) and keeps every
// Notify call it receives, answering as a real one does (a fresh id, or the
// replaced one's). Its capabilities are the test's to choose. It closes a
// notice as a desktop does when asked (closeNotice: the NotificationClosed
// signal, with the reason given).
//
// Threading: the service runs on a thread of its own; calls(),
// waitForCalls() and closeNotice() may be used from any thread.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace bv::testing {

// Records the notifications sent to a private D-Bus name and lets a test wait for them, look at
// them and announce their closing. The constructor claims the name and starts a thread that runs
// serve(), which dispatches incoming calls to the static handlers through kVtable. onNotify()
// turns a message into a NotifyCall, stores it under mu_ and wakes the waiters on cv_. In the
// other direction closeNotice() queues a close and wakes the thread through an eventfd, and
// sendCloses() emits the signal. Check ok() first: without a connection there is no thread to
// serve anything.
struct NotifyCall {
  std::string appName;
  uint32_t replacesId = 0;
  std::string icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  // The hints the service understood: "urgency" (y), "value" (i) as
  // integers, "desktop-entry" (s) and others of type s as strings.
  std::map<std::string, std::variant<int64_t, std::string>> hints;
  // Only recorded: nothing here expires a notice when this time is over.
  int32_t expireTimeout = 0;
  uint32_t answeredId = 0;  // the id the service gave it
};

class NotificationService {
 public:
  explicit NotificationService(std::vector<std::string> capabilities = {"body", "actions"})
      : capabilities_(std::move(capabilities)),
        stopFd_(eventfd(0, EFD_CLOEXEC)),
        wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (sd_bus_open_user(&bus_) < 0) {
      bus_ = nullptr;
      return;
    }
    // The object is registered before the name is requested, so a client that sees the name owned
    // finds the methods in place. With flags 0 the request fails when another connection already
    // owns the name, and ok() is then false.
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                                 "org.freedesktop.Notifications", kVtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) < 0) {
      sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
      return;
    }
    // Started last, when the members the thread uses are all constructed and the name is held.
    thread_ = std::thread([this] { serve(); });
  }
  ~NotificationService() {
    // The thread must end before the bus is released, because serve() uses bus_ until it returns.
    // After a failed constructor there is no thread to join and bus_ is null, which
    // sd_bus_flush_close_unref() accepts.
    const uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
    if (thread_.joinable()) {
      thread_.join();
    }
    sd_bus_flush_close_unref(bus_);
    close(stopFd_);
    close(wakeFd_);
  }
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  bool ok() const { return bus_ != nullptr; }

  std::vector<NotifyCall> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Waits (in real time, at most `timeout`) until `done(calls)` holds.
  bool waitFor(const std::function<bool(const std::vector<NotifyCall>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    // `done` runs with mu_ held, so it must look only at the vector it is given: calling calls()
    // or closeNotice() from it would deadlock. It is checked before the first wait, so calls that
    // came earlier count too.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done(calls_); });
  }
  // Sends NotificationClosed(`id`, `reason`: 1 expired, 2 dismissed by the
  // user, 3 closed by CloseNotification) to every client, as the service's
  // own signal, and returns once it is sent.
  bool closeNotice(uint32_t id, uint32_t reason) {
    std::unique_lock<std::mutex> lock(mu_);
    // Queued rather than emitted here, because an sd-bus connection must not be used by two
    // threads at once and serve() is using this one.
    closes_.push_back({id, reason});
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return closes_.empty(); }) &&
           closesSent_;
  }
  bool waitForCalls(size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return waitFor([count](const std::vector<NotifyCall>& c) { return c.size() >= count; },
                   timeout);
  }

 private:
  void serve() {
    for (;;) {
      int r = 0;
      // Drains the messages sd-bus has already read into its own queue; poll() watches only the
      // socket and would not report those.
      do {
        r = sd_bus_process(bus_, nullptr);
      } while (r > 0);
      if (r < 0) {
        return;
      }
      sendCloses();
      pollfd fds[3] = {};
      fds[0].fd = sd_bus_get_fd(bus_);
      fds[0].events = static_cast<short>(sd_bus_get_events(bus_));
      fds[1] = {stopFd_, POLLIN, 0};
      fds[2] = {wakeFd_, POLLIN, 0};
      // The 100 ms limit brings the loop round even when no descriptor becomes ready.
      poll(fds, 3, 100);
      if ((fds[1].revents & POLLIN) != 0) {
        return;
      }
      // Resets the wake counter, or poll() would return at once from then on. The read happens on
      // each round, signalled or not, which is why wakeFd_ is non-blocking.
      uint64_t value = 0;
      (void)!read(wakeFd_, &value, sizeof value);
    }
  }
  void sendCloses() {
    std::vector<std::pair<uint32_t, uint32_t>> closes;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Takes the whole queue in one step, so the lock is not held while the signals go out.
      closes.swap(closes_);
    }
    if (closes.empty()) {
      return;
    }
    bool sent = true;
    for (const auto& [id, reason] : closes) {
      // The call stands before `&& sent` so that one failed signal does not keep the later ones
      // from being emitted.
      sent = sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "NotificationClosed", "uu", id,
                                reason) >= 0 &&
             sent;
    }
    sent = sd_bus_flush(bus_) >= 0 && sent;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closesSent_ = sent;
    }
    cv_.notify_all();
  }

  static int onGetCapabilities(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<NotificationService*>(userdata);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    // An error in r skips the remaining steps and is returned to sd-bus, while the unref below
    // still runs.
    if (r >= 0) {
      r = sd_bus_message_open_container(reply, 'a', "s");
    }
    for (const std::string& capability : self->capabilities_) {
      if (r >= 0) {
        r = sd_bus_message_append(reply, "s", capability.c_str());
      }
    }
    if (r >= 0) {
      r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) {
      r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r;
  }

  static int onGetServerInformation(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "ssss", "bv-test-notifications", "bv", "1", "1.2");
  }

  // Acknowledges the request and emits no signal; a test that wants NotificationClosed calls
  // closeNotice() itself.
  static int onCloseNotification(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "");
  }

  static int onNotify(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<NotificationService*>(userdata);
    NotifyCall call;
    const char* appName = nullptr;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    // The strings read here point into the message, so they are copied into `call`. The reads must
    // follow the argument order of the signature in kVtable.
    int r = sd_bus_message_read(m, "susss", &appName, &call.replacesId, &icon, &summary, &body);
    if (r < 0) {
      return r;
    }
    call.appName = appName;
    call.icon = icon;
    call.summary = summary;
    call.body = body;
    char** actions = nullptr;
    r = sd_bus_message_read_strv(m, &actions);
    if (r < 0) {
      return r;
    }
    // The list and its strings belong to the caller, so each is freed once copied. The list may be
    // null when there are no actions.
    for (char** a = actions; a != nullptr && *a != nullptr; ++a) {
      call.actions.push_back(*a);
      free(*a);
    }
    free(actions);
    r = sd_bus_message_enter_container(m, 'a', "{sv}");
    // Entering gives 0 at the end of the array, which ends the loop.
    while (r >= 0 && sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      const std::string name = key;
      char type = 0;
      const char* contents = nullptr;
      // For a variant, `contents` is the signature of the value inside, which selects the branch:
      // an urgency byte of 2 has "y" and is stored as the integer 2.
      sd_bus_message_peek_type(m, &type, &contents);
      const std::string signature = contents != nullptr ? contents : "";
      if (signature == "y") {
        uint8_t value = 0;
        sd_bus_message_read(m, "v", "y", &value);
        call.hints[name] = static_cast<int64_t>(value);
      } else if (signature == "i") {
        int32_t value = 0;
        sd_bus_message_read(m, "v", "i", &value);
        call.hints[name] = static_cast<int64_t>(value);
      } else if (signature == "s") {
        const char* value = nullptr;
        sd_bus_message_read(m, "v", "s", &value);
        call.hints[name] = std::string(value);
      } else {
        // An unread value has to be skipped, since a container can be left only when its contents
        // are consumed.
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    if (r >= 0) {
      sd_bus_message_exit_container(m);
    }
    r = sd_bus_message_read(m, "i", &call.expireTimeout);
    if (r < 0) {
      return r;
    }
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      // A first call with replacesId 0 is answered 1 and the next such call 2; one with replacesId
      // 1 is answered 1 again and uses up no id. A replacement is still appended as a call of its
      // own.
      call.answeredId = call.replacesId != 0 ? call.replacesId : self->nextId_++;
      self->calls_.push_back(call);
    }
    self->cv_.notify_all();
    // Answered after recording, so a client that has its reply can count on calls() holding the
    // notice.
    return sd_bus_reply_method_return(m, "u", call.answeredId);
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetCapabilities", "", "as", &NotificationService::onGetCapabilities, 0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &NotificationService::onNotify, 0),
      SD_BUS_METHOD("CloseNotification", "u", "", &NotificationService::onCloseNotification, 0),
      SD_BUS_METHOD("GetServerInformation",
                    "",
                    "ssss",
                    &NotificationService::onGetServerInformation,
                    0),
      SD_BUS_VTABLE_END};

  const std::vector<std::string> capabilities_;
  // Never read, so once written it stays readable and serve() sees it at its next poll().
  const int stopFd_;
  const int wakeFd_;  // closeNotice() has closes to send
  sd_bus* bus_ = nullptr;
  std::thread thread_;
  // Guards calls_, closes_, closesSent_ and nextId_.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<NotifyCall> calls_;
  std::vector<std::pair<uint32_t, uint32_t>> closes_;  // (id, reason) to send
  bool closesSent_ = false;
  uint32_t nextId_ = 1;
};

}  // namespace bv::testing
