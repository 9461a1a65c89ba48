#include "platform/session_bus_notification_center.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>

namespace bv {
namespace {

constexpr char kPath[] = "/DistributedNotificationCenter";
constexpr char kInterface[] = "local.DistributedNotificationCenter";
constexpr char kMember[] = "Notification";
constexpr char kMatch[] =
    "type='signal',path='/DistributedNotificationCenter',"
    "interface='local.DistributedNotificationCenter',member='Notification'";

int onSignal(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<SessionBusNotificationCenter*>(userdata);
  const char* name = nullptr;
  const char* object = nullptr;
  if (sd_bus_message_read(message, "ss", &name, &object) < 0 || name == nullptr) {
    return 0;  // not ours, or malformed: ignore it
  }
  self->deliver({name, object == nullptr ? "" : object});
  return 0;
}

}  // namespace

std::shared_ptr<SessionBusNotificationCenter> SessionBusNotificationCenter::connect(
    std::shared_ptr<MainQueue> mainQueue,
    std::string* error) {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_user(&bus);
  if (r < 0) {
    if (error != nullptr) {
      *error = std::strerror(-r);
    }
    return nullptr;
  }
  auto center = std::make_shared<SessionBusNotificationCenter>(std::move(mainQueue), bus);
  {
    MutexLock lock(center->busMu_);
    const int m = sd_bus_add_match(bus, &center->match_, kMatch, &onSignal, center.get());
    if (m < 0) {
      if (error != nullptr) {
        *error = std::string("cannot subscribe: ") + std::strerror(-m);
      }
      return nullptr;
    }
  }
  center->thread_ = std::make_unique<Thread>(
      [raw = center.get()](const std::stop_token& stop) { raw->readLoop(stop); });
  center->thread_->setName("bv.dbus");
  center->thread_->start();
  return center;
}

SessionBusNotificationCenter::SessionBusNotificationCenter(std::shared_ptr<MainQueue> mainQueue,
                                                           sd_bus* bus)
    : local_(std::move(mainQueue)), bus_(bus), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SessionBusNotificationCenter::~SessionBusNotificationCenter() {
  stopping_.store(true);
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  thread_.reset();  // joins: the loop sees stopping_ at its next wake
  {
    MutexLock lock(busMu_);
    sd_bus_slot_unref(match_);
    match_ = nullptr;
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }
  close(wakeFd_);
}

void SessionBusNotificationCenter::addObserver(const void* observer,
                                               const std::string& name,
                                               Callback callback) {
  local_.addObserver(observer, name, std::move(callback));
}

void SessionBusNotificationCenter::removeObserver(const void* observer) {
  local_.removeObserver(observer);
}

void SessionBusNotificationCenter::postNotification(const Notification& notification,
                                                    bool /*deliverImmediately*/) {
  MutexLock lock(busMu_);
  if (bus_ == nullptr) {
    return;
  }
  sd_bus_emit_signal(bus_, kPath, kInterface, kMember, "ss", notification.name.c_str(),
                     notification.object.c_str());
  sd_bus_flush(bus_);
}

void SessionBusNotificationCenter::readLoop(const std::stop_token& stop) {
  while (!stopping_.load() && !stop.stop_requested()) {
    pollfd fds[2] = {};
    int timeoutMs = -1;
    {
      MutexLock lock(busMu_);
      int r = 0;
      do {
        r = sd_bus_process(bus_, nullptr);
      } while (r > 0);
      if (r < 0) {
        return;  // the bus went away; notifications stay in-process
      }
      fds[0].fd = sd_bus_get_fd(bus_);
      fds[0].events = static_cast<short>(sd_bus_get_events(bus_));
      uint64_t usec = 0;
      if (sd_bus_get_timeout(bus_, &usec) >= 0 && usec != UINT64_MAX) {
        timeoutMs = 100;  // a pending reply or timer: look again soon
      }
    }
    fds[1].fd = wakeFd_;
    fds[1].events = POLLIN;
    if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
      return;
    }
  }
}

std::shared_ptr<NotificationCenter> makeDistributedNotificationCenter(
    std::shared_ptr<MainQueue> mainQueue,
    const Log& log) {
  std::string error;
  if (auto center = SessionBusNotificationCenter::connect(mainQueue, &error)) {
    return center;
  }
  BV_LOG_DEFAULT(log,
                 "Distributed notifications: no session bus (%{public}@); notifications stay "
                 "within this process",
                 error);
  return std::make_shared<LocalNotificationCenter>(std::move(mainQueue));
}

}  // namespace bv
