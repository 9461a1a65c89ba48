#include "platform/desktop_notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "platform/thread.h"
#include "platform/utf8.h"

namespace bv {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kObject[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
// The service's ids of the notices shown that are kept for updates in
// place; past it the oldest are forgotten (an update of one then shows new).
constexpr size_t kKeptServerIds = 256;
// NotificationClosed's reason for a notice the user closed.
constexpr uint32_t kDismissedByTheUser = 2;

uint64_t monotonicMicroseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void drainEventFd(int fd) {
  uint64_t value = 0;
  while (read(fd, &value, sizeof value) > 0) {
  }
}

}  // namespace

std::string escapeNoticeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string noticeText(const std::string& text) {
  if (isValidUtf8(text)) {
    return text;
  }
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8SequenceLength(text, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++at;
      continue;
    }
    out.append(text, at, length);
    at += length;
  }
  return out;
}

// The notifier's thread and everything only it touches.
struct SessionBusDesktopNotifier::Worker {
  Worker(SessionBusDesktopNotifier* owner, DesktopNotifierSettings settings)
      : owner_(owner),
        settings_(std::move(settings)),
        wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~Worker() {
    const uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
    if (thread_.joinable()) {
      thread_.join();
    }
    closeBus();
    close(wakeFd_);
    close(stopFd_);
  }

  void start() {
    thread_ = std::thread([this] {
      setCurrentThreadName("bv.notify");
      run();
    });
  }
  void wake() {
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }

  // ---- The notifier's thread ----------------------------------------------
  void run() {
    for (;;) {
      // The bus is watched too while connected: the service's signals come
      // between notices.
      pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}, {-1, 0, 0}};
      if (bus_ != nullptr) {
        fds[2].fd = sd_bus_get_fd(bus_);
        fds[2].events = static_cast<short>(sd_bus_get_events(bus_));
      }
      if (poll(fds, 3, -1) < 0 && errno != EINTR) {
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        return;
      }
      drainEventFd(wakeFd_);
      // What the service said so far (a notice closed) counts for the
      // notices sent next.
      readSignals();
      std::vector<Request> requests;
      {
        MutexLock lock(owner_->mu_);
        requests.swap(owner_->queue_);
      }
      for (const Request& request : requests) {
        if (stopped()) {
          return;
        }
        send(request);
      }
    }
  }

  bool stopped() const {
    pollfd fd = {stopFd_, POLLIN, 0};
    return poll(&fd, 1, 0) > 0;
  }

  void send(const Request& request) {
    std::string why;
    if (bus_ == nullptr && !connect(&why)) {
      outage(why, request);
      return;
    }
    uint32_t replaces = 0;
    bool showsAnew = false;  // in the place of a notice the user closed
    if (request.replaces) {
      bool closed = false;
      {
        MutexLock lock(owner_->mu_);
        closed = owner_->closedByUser_.contains(request.id);
      }
      if (closed && request.ifClosed == IfClosed::kDrop) {
        BV_LOG_DEBUG(*owner_->log_,
                     "Desktop notifications: closed by the user, not updated: %{public}@",
                     request.notice.summary);
        return;
      }
      showsAnew = closed;
      if (auto found = serverIds_.find(request.id); !closed && found != serverIds_.end()) {
        replaces = found->second;
      }
    }
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, kService, kObject, kInterface, "Notify");
    const DesktopNotice& notice = request.notice;
    const std::string summary = noticeText(notice.summary);
    const std::string body =
        bodyMarkup_ ? escapeNoticeMarkup(noticeText(notice.body)) : noticeText(notice.body);
    if (r >= 0) {
      r = sd_bus_message_append(call, "susss", settings_.appName.c_str(), replaces,
                                notice.icon.c_str(), summary.c_str(), body.c_str());
    }
    if (r >= 0) {
      r = sd_bus_message_append(call, "as", 0);  // no actions
    }
    if (r >= 0) {
      r = sd_bus_message_open_container(call, 'a', "{sv}");
    }
    if (r >= 0) {
      r = sd_bus_message_append(call, "{sv}", "urgency", "y", static_cast<uint8_t>(notice.urgency));
    }
    if (r >= 0 && notice.progress) {
      r = sd_bus_message_append(call, "{sv}", "value", "i",
                                static_cast<int32_t>(std::clamp(*notice.progress, 0, 100)));
    }
    if (r >= 0 && !settings_.desktopEntry.empty()) {
      r = sd_bus_message_append(call, "{sv}", "desktop-entry", "s", settings_.desktopEntry.c_str());
    }
    if (r >= 0) {
      r = sd_bus_message_close_container(call);
    }
    if (r >= 0) {
      r = sd_bus_message_append(call, "i", static_cast<int32_t>(notice.expireTimeout.count()));
    }
    if (r < 0) {
      sd_bus_message_unref(call);
      BV_LOG_ERROR(*owner_->log_, "Desktop notifications: could not build a notice (%{public}@)",
                   std::strerror(-r));
      return;
    }
    sd_bus_message* reply = nullptr;
    const bool answered = exchange(call, &reply, &why);
    sd_bus_message_unref(call);
    uint32_t shownAs = 0;
    if (answered && sd_bus_message_read(reply, "u", &shownAs) < 0) {
      why = "the notification service's answer to Notify is malformed";
    }
    // Its signals come from the connection that answers.
    if (const char* sender = answered ? sd_bus_message_get_sender(reply) : nullptr) {
      serviceSender_ = sender;
    }
    sd_bus_message_unref(reply);
    if (!answered || shownAs == 0) {
      // A service that failed once may have gone (or been replaced): the
      // next notice connects again and asks the capabilities again.
      closeBus();
      outage(why.empty() ? "the notification service refused the notice" : why, request);
      return;
    }
    serverIds_[request.id] = shownAs;
    {
      MutexLock lock(owner_->mu_);
      if (showsAnew) {
        owner_->closedByUser_.erase(request.id);
      }
      while (serverIds_.size() > kKeptServerIds) {
        owner_->closedByUser_.erase(serverIds_.begin()->first);
        serverIds_.erase(serverIds_.begin());
      }
    }
    if (saidOutage_) {
      saidOutage_ = false;
      BV_LOG_DEFAULT(*owner_->log_, "Desktop notifications: the notification service answers");
    }
  }

  // Says once per outage that notices cannot be shown; each dropped notice
  // at debug level.
  void outage(const std::string& why, const Request& request) {
    if (!saidOutage_) {
      saidOutage_ = true;
      BV_LOG_DEFAULT(*owner_->log_,
                     "Desktop notifications: none can be shown (%{public}@); they go to the log "
                     "only",
                     why);
    }
    BV_LOG_DEBUG(*owner_->log_, "Desktop notifications: not shown: %{public}@",
                 request.notice.summary);
  }

  // Dispatches what the bus has brought (the service's signals) without
  // waiting; a connection lost is closed, and the next notice connects
  // again.
  void readSignals() {
    while (bus_ != nullptr) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r == 0) {
        return;
      }
      if (r < 0) {
        BV_LOG_DEBUG(*owner_->log_, "Desktop notifications: the session bus is gone (%{public}s)",
                     std::strerror(-r));
        closeBus();
      }
    }
  }

  // NotificationClosed(id, reason) from the service: a notice of ours that
  // the user dismissed (reason 2) is noted. Others close notices too (they
  // expire, reason 1; an application closes its own, reason 3): those are
  // updated as before, and the service shows them anew. Runs on the
  // notifier's thread, within sd_bus_process.
  static int onClosed(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<Worker*>(userdata);
    uint32_t serverId = 0;
    uint32_t reason = 0;
    const char* sender = sd_bus_message_get_sender(m);
    if (sd_bus_message_read(m, "uu", &serverId, &reason) < 0 || reason != kDismissedByTheUser ||
        sender == nullptr || self->serviceSender_ != sender) {
      return 0;
    }
    for (const auto& [id, shownAs] : self->serverIds_) {
      if (shownAs == serverId) {
        MutexLock lock(self->owner_->mu_);
        self->owner_->closedByUser_.insert(id);
        break;
      }
    }
    return 0;
  }

  bool connect(std::string* why) {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
      *why = std::string("no session bus: ") + std::strerror(-r);
      return false;
    }
    bus_ = bus;
    // Watched before any notice is sent, so that no close is missed (the
    // bus takes the AddMatch before the calls after it; its answer is not
    // waited for, and a failure leaves the notices unwatched only). The
    // sender is checked in onClosed, against the connection that answers
    // Notify: a match on the well-known name would be checked against the
    // signal's unique sender here, and never hold.
    r = sd_bus_match_signal_async(bus_, nullptr, nullptr, kObject, kInterface, "NotificationClosed",
                                  &Worker::onClosed, nullptr, this);
    if (r < 0) {
      *why = std::string("cannot watch the notification service: ") + std::strerror(-r);
      closeBus();
      return false;
    }
    sd_bus_message* call = nullptr;
    r = sd_bus_message_new_method_call(bus_, &call, kService, kObject, kInterface,
                                       "GetCapabilities");
    if (r < 0) {
      *why = std::strerror(-r);
      closeBus();
      return false;
    }
    sd_bus_message* reply = nullptr;
    const bool answered = exchange(call, &reply, why);
    sd_bus_message_unref(call);
    if (!answered) {
      sd_bus_message_unref(reply);
      closeBus();
      return false;
    }
    std::set<std::string> capabilities;
    if (sd_bus_message_enter_container(reply, 'a', "s") >= 0) {
      const char* capability = nullptr;
      while (sd_bus_message_read(reply, "s", &capability) > 0) {
        capabilities.insert(capability);
      }
    }
    sd_bus_message_unref(reply);
    bodyMarkup_ = capabilities.contains("body-markup");
    BV_LOG_DEBUG(*owner_->log_,
                 "Desktop notifications: connected; the service %{public}s body markup",
                 bodyMarkup_ ? "reads" : "does not read");
    return true;
  }

  // Sends `call` and waits for its answer, at most the call timeout; false
  // with `why` when it is an error, none came, or the notifier stops.
  bool exchange(sd_bus_message* call, sd_bus_message** reply, std::string* why) {
    struct Answer {
      bool done = false;
      sd_bus_message* reply = nullptr;
    } answer;
    auto take = [](sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) -> int {
      auto* a = static_cast<Answer*>(userdata);
      a->done = true;
      a->reply = sd_bus_message_ref(m);
      return 0;
    };
    sd_bus_slot* slot = nullptr;
    const uint64_t timeout =
        static_cast<uint64_t>(std::chrono::microseconds(settings_.callTimeout).count());
    int r = sd_bus_call_async(bus_, &slot, call, take, &answer, timeout);
    if (r < 0) {
      *why = std::strerror(-r);
      return false;
    }
    const uint64_t deadline = monotonicMicroseconds() + timeout;
    while (!answer.done) {
      r = sd_bus_process(bus_, nullptr);
      if (r < 0) {
        *why = std::strerror(-r);
        break;
      }
      if (r > 0) {
        continue;
      }
      const uint64_t now = monotonicMicroseconds();
      if (now >= deadline) {
        *why = "no answer within " + std::to_string(settings_.callTimeout.count()) + " ms";
        break;
      }
      pollfd fds[2] = {};
      fds[0].fd = sd_bus_get_fd(bus_);
      fds[0].events = static_cast<short>(sd_bus_get_events(bus_));
      fds[1] = {stopFd_, POLLIN, 0};
      const int waitMs = static_cast<int>((deadline - now + 999) / 1000);
      if (poll(fds, 2, waitMs) < 0 && errno != EINTR) {
        *why = std::strerror(errno);
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        *why = "stopped";
        break;
      }
    }
    sd_bus_slot_unref(slot);
    if (!answer.done) {
      return false;
    }
    if (sd_bus_message_is_method_error(answer.reply, nullptr) > 0) {
      const sd_bus_error* error = sd_bus_message_get_error(answer.reply);
      const std::string name = error != nullptr && error->name != nullptr ? error->name : "";
      if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
          name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        *why = "no notification service on the session bus";
      } else if (name == "org.freedesktop.DBus.Error.Timeout" ||
                 name == "org.freedesktop.DBus.Error.NoReply") {
        *why = "no answer within " + std::to_string(settings_.callTimeout.count()) + " ms";
      } else {
        *why = name + (error != nullptr && error->message != nullptr
                           ? std::string(": ") + error->message
                           : std::string());
      }
      sd_bus_message_unref(answer.reply);
      return false;
    }
    *reply = answer.reply;
    return true;
  }

  void closeBus() {
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    serverIds_.clear();
    serviceSender_.clear();
    bodyMarkup_ = false;
  }

  SessionBusDesktopNotifier* const owner_;
  const DesktopNotifierSettings settings_;
  const int wakeFd_;
  const int stopFd_;
  std::thread thread_;
  // The notifier's thread only (and the destructor, after the join).
  sd_bus* bus_ = nullptr;
  bool bodyMarkup_ = false;
  bool saidOutage_ = false;
  std::map<Id, uint32_t> serverIds_;
  // The unique name of the connection that answers Notify; "" before the
  // first answer.
  std::string serviceSender_;
};

SessionBusDesktopNotifier::SessionBusDesktopNotifier(DesktopNotifierSettings settings)
    : maxQueued_(settings.maxQueued), log_(settings.log) {
  worker_ = std::make_unique<Worker>(this, std::move(settings));
}

SessionBusDesktopNotifier::~SessionBusDesktopNotifier() {
  worker_.reset();
}

DesktopNotifier::Id SessionBusDesktopNotifier::show(const DesktopNotice& notice,
                                                    Id replaces,
                                                    IfClosed ifClosed) {
  const Id id = replaces != 0 ? replaces : nextId_.fetch_add(1);
  {
    MutexLock lock(mu_);
    // An update of a notice still waiting is sent in its place: only what
    // the desktop would show last goes out.
    auto waiting =
        std::find_if(queue_.begin(), queue_.end(), [id](const Request& r) { return r.id == id; });
    if (waiting != queue_.end()) {
      waiting->notice = notice;
      waiting->ifClosed = ifClosed;
    } else if (queue_.size() >= maxQueued_) {
      BV_LOG_DEBUG(*log_, "Desktop notifications: too many waiting; not shown: %{public}@",
                   notice.summary);
      return id;
    } else {
      queue_.push_back({id, replaces != 0, ifClosed, notice});
    }
  }
  std::call_once(started_, [this] { worker_->start(); });
  worker_->wake();
  return id;
}

bool SessionBusDesktopNotifier::closedByUser(Id id) const {
  MutexLock lock(mu_);
  return closedByUser_.contains(id);
}

}  // namespace bv
