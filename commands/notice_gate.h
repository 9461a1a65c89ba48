// What keeps the extension's desktop notices few: every notice goes through
// the gate, which shows it, holds it for later, or merges it.
//
// The limits, and why:
// - At most kNewNoticesPerMinute new notices (a notice that takes a place of
//   its own on the desktop) in any minute. Each stays on screen for several
//   seconds and in the desktop's list after that; more than a few a minute
//   from one file-manager extension would bury everything else the user is
//   told. Four is enough for one of each kind at once: a hand-off that
//   cannot happen, a command's progress, and failures.
// - An update in place of a notice shown (a progress that moves on, a
//   failure count that grows) comes at most once per kNoticeUpdateInterval
//   per notice: faster than that nobody reads it, and each update costs the
//   notification service a redraw. The end of a notice's progress is shown
//   at once: it is the last.
// - Failures of pinning commands that show no progress of their own are
//   merged: within kFailureMergeWindow of the last one shown, a command's
//   failures are added to that notice (its counts and first names, updated
//   in place), so that a flood of failing commands is one notice.
// A notice held by a limit is shown once the limit allows, by the next
// offer on its channel or by flush() (which the status monitor calls at
// each pass); a later offer on the channel takes its place meanwhile.
//
// Threading: any thread; mu_ guards all state, and is held across the
// notifier's show(), which never blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/desktop_notifier.h"
#include "platform/mutex.h"

namespace bv {

inline constexpr size_t kNewNoticesPerMinute = 4;
inline constexpr std::chrono::seconds kNoticeUpdateInterval{1};
inline constexpr std::chrono::seconds kFailureMergeWindow{60};

class NoticeGate {
 public:
  // One notice on the desktop and its updates in place.
  using Channel = uint64_t;

  // A null notifier shows nothing (and the gate keeps no state).
  NoticeGate(std::shared_ptr<DesktopNotifier> notifier, std::shared_ptr<Clock> clock);

  Channel newChannel() EXCLUDES(mu_);
  // The channel's notice is now `notice`: shown when the limits allow, else
  // held. Its first notice is a new one; those after it update it in place.
  void offer(Channel channel, const DesktopNotice& notice) EXCLUDES(mu_);
  // The channel's last notice: shown at once in place when the channel has
  // shown one (true), else dropped with the channel (false). The channel
  // ends either way. `ifClosed`: what it does when the user closed the
  // channel's notice (kShowNew for an end with failures).
  bool finish(Channel channel, const DesktopNotice& notice, IfClosed ifClosed = IfClosed::kDrop)
      EXCLUDES(mu_);
  // Ends the channel; a notice it holds is dropped.
  void close(Channel channel) EXCLUDES(mu_);
  // Whether the channel has shown a notice.
  bool hasShown(Channel channel) const EXCLUDES(mu_);

  // A hand-off that found no application: one notice for all of them,
  // updated in place.
  void offerHandoffMissing(const DesktopNotice& notice) EXCLUDES(mu_);
  // A pinning command's failures, merged as above.
  void offerPinningFailures(const std::string& target, const std::vector<std::string>& errors)
      EXCLUDES(mu_);

  // Shows the held notices that the limits now allow.
  void flush() EXCLUDES(mu_);

 private:
  struct State {
    DesktopNotifier::Id shownAs = 0;  // 0: nothing shown yet
    Clock::TimePoint lastShown{};
    std::optional<DesktopNotice> held;
    // A progress (offer()) the user closed stays closed; the hand-off and
    // failures notices are news at each offer, and come back new.
    IfClosed ifClosed = IfClosed::kDrop;
  };
  // Shows the channel's held notice if the limits allow it.
  void trySend(State& state, Clock::TimePoint now) REQUIRES(mu_);
  bool mayShowNew(Clock::TimePoint now) REQUIRES(mu_);

  const std::shared_ptr<DesktopNotifier> notifier_;
  const std::shared_ptr<Clock> clock_;

  mutable Mutex mu_;
  Channel nextChannel_ GUARDED_BY(mu_) = 1;
  std::map<Channel, State> channels_ GUARDED_BY(mu_);
  // When the new notices of the last minute were shown, oldest first.
  std::deque<Clock::TimePoint> newShown_ GUARDED_BY(mu_);
  // The hand-off notice's channel, and the failures notice's with what it
  // counts so far.
  Channel handoff_ GUARDED_BY(mu_) = 0;
  Channel failures_ GUARDED_BY(mu_) = 0;
  std::string failureTarget_ GUARDED_BY(mu_);  // "" once several targets
  uint64_t failureCommands_ GUARDED_BY(mu_) = 0;
  uint64_t failedItems_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> failureNames_ GUARDED_BY(mu_);
};

}  // namespace bv
