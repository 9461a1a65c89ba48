/*
 * Carries notifications between local observers and a D-Bus broadcast signal: a post goes out on
 * the bus and reaches this process's observers when the bus sends it back, through onSignal() and
 * local_. connect() runs open() first and starts the reader thread after it, so a centre is handed
 * out once its subscription has been accepted. The reader then alternates between serveUntilLost()
 * and reconnect() until the destructor stops it. bus_ and match_ are shared with posting threads
 * under busMu_, and a null bus_ means no connection. wakeFd_ is written once and not read back, so
 * it stays readable and ends later polls too.
 */
#include "platform/session_bus_notification_center.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bv {
namespace {

constexpr char kPath[] = "/DistributedNotificationCenter";
constexpr char kInterface[] = "local.DistributedNotificationCenter";
constexpr char kMember[] = "Notification";
// Repeats the path, interface and member above as literals. They must change together: a post that
// no longer matches this rule would not come back to this process's own observers.
constexpr char kMatch[] =
    "type='signal',path='/DistributedNotificationCenter',"
    "interface='local.DistributedNotificationCenter',member='Notification'";

// Waits between reconnection attempts: the first, doubling up to the last.
constexpr Clock::Duration kFirstRetry = std::chrono::milliseconds(100);
constexpr Clock::Duration kLastRetry = std::chrono::seconds(5);

// Runs inside sd_bus_process(): on the reader with busMu_ held while serving, or without the lock
// while open() waits for its answer. Anything called from here must therefore not take busMu_, and
// posting does.
int onSignal(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<SessionBusNotificationCenter*>(userdata);
  const char* name = nullptr;
  const char* object = nullptr;
  if (sd_bus_message_read(message, "ss", &name, &object) < 0 || name == nullptr) {
    return 0;  // not ours, or malformed: ignore it
  }
  // Both strings belong to the message, so they are copied into the notification before the
  // handler returns.
  self->deliver({name, object == nullptr ? "" : object});
  return 0;
}

// Drives a started connection until `done` holds, for at most `timeout`.
// Returns early, with an error, when `wakeFd` becomes readable.
template <typename Done>
bool waitUntil(sd_bus* bus,
               std::chrono::milliseconds timeout,
               int wakeFd,
               Done done,
               std::string* error) {
  // A fixed end point, so that traffic or interrupted polls which restart the loop cannot stretch
  // the total wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // From here r is positive when done, 0 when still waiting, and a negative errno on failure.
    int r = done() ? 1 : 0;
    // Drains before polling: sd-bus may already hold messages it has read, and the descriptor
    // would not become readable again for those. `done` is asked after each processed step, so the
    // wait ends as soon as the awaited answer is handled.
    while (r == 0) {
      r = sd_bus_process(bus, nullptr);
      if (r > 0) {
        r = done() ? 1 : 0;
      } else if (r == 0) {
        break;  // nothing more to do until the bus has something for us
      }
    }
    if (r > 0) {
      return true;
    }
    if (r < 0) {
      *error = std::strerror(-r);
      return false;
    }
    // Rounds up: with 0.4 ms left, poll waits 1 ms. Rounding down would give 0 and report a
    // timeout before the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *error = "no answer within " + std::to_string(timeout.count()) + " ms";
      return false;
    }
    pollfd fds[2] = {};
    fds[0].fd = sd_bus_get_fd(bus);
    fds[0].events = static_cast<short>(sd_bus_get_events(bus));
    fds[1].fd = wakeFd;
    fds[1].events = POLLIN;
    if (fds[0].fd < 0) {
      *error = std::strerror(-fds[0].fd);
      return false;
    }
    // After EINTR the zeroed revents show no wake, so the loop processes again and polls for the
    // time that remains.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      *error = std::strerror(errno);
      return false;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      *error = "stopped";
      return false;
    }
  }
}

std::shared_ptr<const Log> stderrLog() {
  return std::make_shared<Log>(std::make_shared<StderrLogSink>(), LogConfig::fromEnvironment());
}

}  // namespace

std::shared_ptr<SessionBusNotificationCenter> SessionBusNotificationCenter::connect(
    std::shared_ptr<MainQueue> mainQueue,
    std::string* error) {
  return connect(std::move(mainQueue), SessionBusSettings{}, error);
}

std::shared_ptr<SessionBusNotificationCenter> SessionBusNotificationCenter::connect(
    std::shared_ptr<MainQueue> mainQueue,
    const SessionBusSettings& settings,
    std::string* error) {
  // The centre exists before the connection because open() hands `this` to the bus callbacks. If
  // open() fails, the destructor runs with no thread and a null bus.
  auto center = std::make_shared<SessionBusNotificationCenter>(std::move(mainQueue), settings);
  sd_bus* bus = nullptr;
  sd_bus_slot* match = nullptr;
  std::string reason;
  if (!center->open(&bus, &match, &reason)) {
    if (error != nullptr) {
      *error = reason;
    }
    return nullptr;
  }
  {
    MutexLock lock(center->busMu_);
    center->bus_ = bus;
    center->match_ = match;
  }
  // The connection is stored before the thread starts, since serveUntilLost() uses bus_ without a
  // null check. The lambda holds a raw pointer: a shared one would let the reader keep its own
  // centre alive, and the destructor that stops it would not run.
  center->thread_ = std::make_unique<Thread>(
      [raw = center.get()](const std::stop_token& stop) { raw->readLoop(stop); });
  center->thread_->setName("bv.dbus");
  center->thread_->start();
  return center;
}

SessionBusNotificationCenter::SessionBusNotificationCenter(std::shared_ptr<MainQueue> mainQueue,
                                                           const SessionBusSettings& settings)
    : local_(std::move(mainQueue)),
      log_(settings.log != nullptr ? settings.log : stderrLog()),
      clock_(settings.clock != nullptr ? settings.clock : std::make_shared<SystemClock>()),
      connectTimeout_(settings.connectTimeout),
      ending_(settings.ending),
      endsWithBus_(settings.endsWithBus),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SessionBusNotificationCenter::~SessionBusNotificationCenter() {
  // Set before the write, so that a reader woken by the descriptor already finds the flag.
  stopping_.store(true);
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  thread_.reset();  // cancels (ending a clock wait) and joins
  {
    MutexLock lock(busMu_);
    sd_bus_slot_unref(match_);
    match_ = nullptr;
    // Flushes first, so messages still queued for sending go out before the connection closes.
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }
  // Closed after the join, because the reader polls this descriptor until it ends.
  close(wakeFd_);
}

// The bus's answer to the subscription open() sent, for subscription_.
struct SubscriptionAnswer {
  static int take(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<SessionBusNotificationCenter*>(userdata);
    const int refused = sd_bus_message_get_errno(reply);
    // Stores 1 for success and a negative errno for a refusal: EACCES gives -EACCES, and an error
    // without a usable errno gives -EIO. The value is thus not 0, which open() reads as "no answer
    // yet".
    self->subscription_.store(
        sd_bus_message_is_method_error(reply, nullptr) > 0 ? -(refused > 0 ? refused : EIO) : 1);
    return 0;
  }
};

// Works on a local connection without busMu_, so a slow attempt does not block posts; they find
// bus_ null and are dropped. The out parameters are set on success only, and the caller then owns
// both. Each failure releases what was made.
bool SessionBusNotificationCenter::open(sd_bus** bus, sd_bus_slot** match, std::string* error) {
  sd_bus* b = nullptr;
  // Starts the connection: the greeting goes on in waitUntil.
  int r = sd_bus_open_user(&b);
  if (r < 0) {
    *error = std::strerror(-r);
    return false;
  }
  // Bounds the subscription below, should the bus stop answering after the
  // greeting.
  sd_bus_set_method_call_timeout(
      b, static_cast<uint64_t>(std::chrono::microseconds(connectTimeout_).count()));
  // Subscribes without waiting for the greeting first: the subscription goes
  // out right behind Hello and is answered right after it, one exchange with
  // the bus for both. Its answer is waited for: a notification posted once
  // open() has returned reaches this centre.
  subscription_.store(0);
  sd_bus_slot* slot = nullptr;
  r = sd_bus_add_match_async(b, &slot, kMatch, &onSignal, &SubscriptionAnswer::take, this);
  if (r < 0) {
    *error = std::string("cannot subscribe: ") + std::strerror(-r);
    sd_bus_close_unref(b);
    return false;
  }
  if (!waitUntil(
          b, connectTimeout_, wakeFd_, [this] { return subscription_.load() != 0; }, error)) {
    sd_bus_slot_unref(slot);
    sd_bus_close_unref(b);
    return false;
  }
  // A refusal also ends the wait above, so the sign decides whether the subscription stands.
  if (const int refused = subscription_.load(); refused < 0) {
    *error = std::string("cannot subscribe: ") + std::strerror(-refused);
    sd_bus_slot_unref(slot);
    sd_bus_close_unref(b);
    return false;
  }
  *bus = b;
  *match = slot;
  return true;
}

void SessionBusNotificationCenter::addObserver(const void* observer,
                                               const std::string& name,
                                               Callback callback) {
  // The bus is not involved: the one match rule covers every name, so observers may come and go
  // while there is no connection.
  local_.addObserver(observer, name, std::move(callback));
}

void SessionBusNotificationCenter::removeObserver(const void* observer) {
  local_.removeObserver(observer);
}

void SessionBusNotificationCenter::postNotification(const Notification& notification,
                                                    bool /*deliverImmediately*/) {
  // The starting value sends a missing connection down the same path as a failed send.
  int r = -ENOTCONN;
  {
    MutexLock lock(busMu_);
    if (bus_ != nullptr) {
      r = sd_bus_emit_signal(bus_, kPath, kInterface, kMember, "ss", notification.name.c_str(),
                             notification.object.c_str());
      if (r >= 0) {
        // Sends now: a reader already asleep in poll may not be watching for writability, and an
        // unsent remainder could wait until its next wakeup.
        r = sd_bus_flush(bus_);
      }
    }
  }
  if (r < 0) {
    BV_LOG_ERROR(*log_,
                 "Distributed notifications: could not post %{public}@ (%{public}@); dropped",
                 notification.name, r == -ENOTCONN ? "no session bus" : std::strerror(-r));
  }
}

void SessionBusNotificationCenter::readLoop(const std::stop_token& stop) {
  std::string reason;
  while (serveUntilLost(stop, &reason)) {
    {
      // Swaps to null under the lock, so a concurrent post sees either the old connection or none,
      // not a freed one.
      MutexLock lock(busMu_);
      sd_bus_slot_unref(match_);
      match_ = nullptr;
      sd_bus_close_unref(bus_);
      bus_ = nullptr;
    }
    if (endsWithBus_ || (ending_ && ending_())) {
      BV_LOG_DEBUG(*log_,
                   "Distributed notifications: the session bus closed (%{public}@) as the "
                   "process ends",
                   reason);
      // Nothing is left to read: waits for the destructor rather than
      // ending, so that the thread ends only where it is joined.
      while (!stopping(stop)) {
        pollfd fd = {wakeFd_, POLLIN, 0};
        poll(&fd, 1, -1);
      }
      return;
    }
    BV_LOG_ERROR(*log_,
                 "Distributed notifications: lost the session bus (%{public}@); reconnecting",
                 reason);
    if (!reconnect(stop)) {
      return;
    }
    BV_LOG_DEFAULT(*log_, "Distributed notifications: reconnected to the session bus");
  }
}

// Holds busMu_ while processing and releases it for the poll, so that posts can go out while the
// reader sleeps.
bool SessionBusNotificationCenter::serveUntilLost(const std::stop_token& stop,
                                                  std::string* reason) {
  while (!stopping(stop)) {
    pollfd fds[2] = {};
    int timeoutMs = -1;
    {
      MutexLock lock(busMu_);
      int r = 0;
      do {
        r = sd_bus_process(bus_, nullptr);
      } while (r > 0);
      if (r < 0) {
        *reason = std::strerror(-r);
        return true;
      }
      fds[0].fd = sd_bus_get_fd(bus_);
      fds[0].events = static_cast<short>(sd_bus_get_events(bus_));
      uint64_t usec = 0;
      // usec is an absolute monotonic time, not a duration, so it only tells whether something is
      // pending; UINT64_MAX means nothing is.
      if (sd_bus_get_timeout(bus_, &usec) >= 0 && usec != UINT64_MAX) {
        timeoutMs = 100;  // a pending reply or timer: look again soon
      }
    }
    fds[1].fd = wakeFd_;
    fds[1].events = POLLIN;
    if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
      return false;
    }
  }
  return false;
}

bool SessionBusNotificationCenter::reconnect(const std::stop_token& stop) {
  // Local to the call, so each loss starts again at 100 ms. The wait comes before the first
  // attempt too.
  Clock::Duration wait = kFirstRetry;
  for (;;) {
    if (!clock_->sleepFor(wait, stop) || stopping(stop)) {
      return false;
    }
    sd_bus* bus = nullptr;
    sd_bus_slot* match = nullptr;
    std::string error;
    if (open(&bus, &match, &error)) {
      MutexLock lock(busMu_);
      bus_ = bus;
      match_ = match;
      return true;
    }
    // The destructor also makes open() fail, through wakeFd_; leaving here skips a misleading
    // "unreachable" line.
    if (stopping(stop)) {
      return false;
    }
    // Successive waits are 100, 200, 400, 800, 1600 and 3200 ms, then 5000, as 6400 exceeds the
    // cap.
    wait = std::min(wait * 2, kLastRetry);
    BV_LOG_DEBUG(*log_,
                 "Distributed notifications: session bus still unreachable (%{public}@); next "
                 "attempt in %lld ms",
                 error,
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
  }
}

std::shared_ptr<NotificationCenter> makeDistributedNotificationCenter(
    std::shared_ptr<MainQueue> mainQueue,
    const SessionBusSettings& settings) {
  std::string error;
  // Passes a copy of the queue pointer, which the fallback below still needs.
  if (auto center = SessionBusNotificationCenter::connect(mainQueue, settings, &error)) {
    return center;
  }
  const std::shared_ptr<const Log> log = settings.log != nullptr ? settings.log : stderrLog();
  BV_LOG_DEFAULT(*log,
                 "Distributed notifications: no session bus (%{public}@); notifications stay "
                 "within this process",
                 error);
  return std::make_shared<LocalNotificationCenter>(std::move(mainQueue));
}

std::shared_ptr<NotificationCenter> makeDistributedNotificationCenter(
    std::shared_ptr<MainQueue> mainQueue,
    const Log& log) {
  // Shares nothing: the caller keeps `log` alive.
  SessionBusSettings settings;
  // The pointer has no owner but is not null, so the null checks on settings.log choose the
  // caller's log over standard error.
  settings.log = std::shared_ptr<const Log>(std::shared_ptr<void>(), &log);
  return makeDistributedNotificationCenter(std::move(mainQueue), settings);
}

}  // namespace bv
