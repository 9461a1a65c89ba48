// Desktop notifications: short messages the desktop shows the user, through
// the freedesktop notification service (org.freedesktop.Notifications on the
// session bus).
//
// A notice is shown new, or in the place of one shown before (an update in
// place: the desktop replaces the earlier one, as a progress bar moves on).
// A notifier never fails its caller: with no session bus, or no notification
// service on it, notices are dropped (the caller's own log lines say what
// happened) and the notifier says so in the log once per outage.
//
// Threading: show() may be called from any thread, and returns at once: it
// never waits for the bus or the notification service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/mutex.h"

namespace bv {

// The "urgency" hint's values.
enum class NoticeUrgency : uint8_t { kLow = 0, kNormal = 1, kCritical = 2 };

struct DesktopNotice {
  // Plain text, both: a notifier never lets the desktop read them as markup
  // (a file name such as "<b>.txt" shows as it is).
  std::string summary;
  std::string body;
  // A themed icon name ("" for the service's default).
  std::string icon;
  // 0 to 100: the progress hint ("value"); none for a notice without a bar.
  std::optional<int> progress;
  NoticeUrgency urgency = NoticeUrgency::kNormal;
  // How long the desktop shows it: negative for the service's default, 0
  // for until the user closes it.
  std::chrono::milliseconds expireTimeout{-1};
  bool operator==(const DesktopNotice&) const = default;
};

// What an update in place does when the user has closed (dismissed) the
// notice it would replace: a progress that moves on is dropped, so that the
// notice the user put away stays away; news the user has not seen (an end
// with failures) is shown as a new notice.
enum class IfClosed : uint8_t { kDrop, kShowNew };

class DesktopNotifier {
 public:
  // This process's name for a notice shown: updates in place name it. 0 is
  // no notice.
  using Id = uint64_t;

  virtual ~DesktopNotifier() = default;
  // Shows `notice`: new with `replaces` 0, else in the place of the notice
  // shown under that id (new when the desktop no longer has it), or as
  // `ifClosed` says when the user closed that notice. Returns the id it is
  // shown under: `replaces` when given (a notice shown new in the place of
  // a closed one keeps it), a fresh one otherwise.
  virtual Id show(const DesktopNotice& notice,
                  Id replaces = 0,
                  IfClosed ifClosed = IfClosed::kDrop) = 0;
};

// What a session-bus notifier is made with.
struct DesktopNotifierSettings {
  // Where outages and failed sends are logged. Must not be null.
  std::shared_ptr<const Log> log;
  // The application name the desktop shows beside each notice.
  std::string appName = "Brindle Vault";
  // The "desktop-entry" hint: the basename of the application's .desktop
  // file, without ".desktop"; "" sends none.
  std::string desktopEntry;
  // How long one exchange with the service may take (connecting, asking its
  // capabilities, one Notify). A service that takes longer counts as absent
  // for that notice.
  std::chrono::milliseconds callTimeout{2000};
  // Notices waiting to be sent at most; further ones are dropped (logged).
  // Updates in place of a notice still waiting take its place in the queue.
  size_t maxQueued = 32;
};

// The freedesktop notification service on the session bus of
// DBUS_SESSION_BUS_ADDRESS (or the user's bus), through sd-bus.
//
// Each notice is sent with the standard Notify call (app_name, replaces_id,
// app_icon, summary, body, actions (none), hints "urgency", "value" when the
// notice has progress and "desktop-entry" when set, expire_timeout). The
// service's capabilities are asked once per connection, and its
// NotificationClosed signals are watched: a notice the user dismissed
// (reason 2) takes no more updates in place (IfClosed). For a service with
// "body-markup" the body is escaped (&, <, >, ', "), so that it still reads
// as the plain text it is. Texts that are not UTF-8 (a file name in another
// encoding) have each bad byte shown as U+FFFD: D-Bus carries UTF-8 only.
//
// Threading: show() takes mu_ for the queue only, and wakes the notifier's
// thread ("bv.notify", started by the first show(), so that a process that
// shows nothing, or not yet, pays for no thread at its start), which connects (lazily, at the first
// notice and again after a loss), sends the notices in order, each within the call timeout, keeps
// the service's ids of the notices shown (its own, no lock), and reads the service's signals
// between notices (and while it waits for an answer); it notes the notices the user closed under
// mu_. The destructor may run on any thread but that one: it wakes the thread out of any wait, bus
// exchanges included, and joins it.
class SessionBusDesktopNotifier final : public DesktopNotifier {
 public:
  explicit SessionBusDesktopNotifier(DesktopNotifierSettings settings);
  ~SessionBusDesktopNotifier() override;
  SessionBusDesktopNotifier(const SessionBusDesktopNotifier&) = delete;
  SessionBusDesktopNotifier& operator=(const SessionBusDesktopNotifier&) = delete;

  Id show(const DesktopNotice& notice,
          Id replaces = 0,
          IfClosed ifClosed = IfClosed::kDrop) override EXCLUDES(mu_);
  // Whether the user closed the notice shown under `id`, as far as the
  // service has said so far (until it is shown anew).
  bool closedByUser(Id id) const EXCLUDES(mu_);

  struct Request {
    Id id = 0;  // the id the notice is shown under
    bool replaces = false;
    IfClosed ifClosed = IfClosed::kDrop;
    DesktopNotice notice;
  };

 private:
  struct Worker;
  std::unique_ptr<Worker> worker_;
  std::once_flag started_;  // the worker's thread
  std::atomic<Id> nextId_{1};
  const size_t maxQueued_;
  const std::shared_ptr<const Log> log_;

  mutable Mutex mu_;
  std::vector<Request> queue_ GUARDED_BY(mu_);
  // The notices the user closed, by this process's id; at most as many as
  // the worker keeps service ids for, the oldest forgotten first.
  std::set<Id> closedByUser_ GUARDED_BY(mu_);
  friend struct Worker;
};

// Keeps the notices it is asked to show, for tests.
class RecordingDesktopNotifier final : public DesktopNotifier {
 public:
  struct Shown {
    Id id = 0;
    Id replaces = 0;
    IfClosed ifClosed = IfClosed::kDrop;
    DesktopNotice notice;
  };
  Id show(const DesktopNotice& notice,
          Id replaces = 0,
          IfClosed ifClosed = IfClosed::kDrop) override {
    MutexLock lock(mu_);
    const Id id = replaces != 0 ? replaces : nextId_++;
    shown_.push_back({id, replaces, ifClosed, notice});
    return id;
  }
  std::vector<Shown> shown() const {
    MutexLock lock(mu_);
    return shown_;
  }
  void clear() {
    MutexLock lock(mu_);
    shown_.clear();
  }

 private:
  mutable Mutex mu_;
  std::vector<Shown> shown_ GUARDED_BY(mu_);
  Id nextId_ GUARDED_BY(mu_) = 1;
};

// Escapes the five characters that markup reads (&, <, >, ', ").
std::string escapeNoticeMarkup(const std::string& text);
// `text` with each byte that begins no valid UTF-8 sequence as U+FFFD.
std::string noticeText(const std::string& text);

}  // namespace bv
