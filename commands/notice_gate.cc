/*
 * Each offer stores its notice in the channel's `held` slot, replacing what waited there, and
 * trySend() either passes it to the notifier or leaves it for a later offer or flush(). The id
 * that show() returns is kept per channel and decides whether the next notice counts as new or as
 * an update. All channels share one list of times for new notices, so a busy channel can delay
 * another's first notice. finish() skips these limits.
 */
#include "commands/notice_gate.h"

#include "commands/notice_texts.h"

namespace bv {

NoticeGate::NoticeGate(std::shared_ptr<DesktopNotifier> notifier, std::shared_ptr<Clock> clock)
    : notifier_(std::move(notifier)), clock_(std::move(clock)) {}

NoticeGate::Channel NoticeGate::newChannel() {
  MutexLock lock(mu_);
  return nextChannel_++;
}

// A sliding window: with notices shown at 0, 10, 20 and 30 s, a fifth is refused at 59 s and
// allowed at 60 s, when the first time is dropped.
bool NoticeGate::mayShowNew(Clock::TimePoint now) {
  while (!newShown_.empty() && now - newShown_.front() >= std::chrono::minutes(1)) {
    newShown_.pop_front();
  }
  return newShown_.size() < kNewNoticesPerMinute;
}

void NoticeGate::trySend(State& state, Clock::TimePoint now) {
  if (!state.held) {
    return;
  }
  if (state.shownAs == 0) {
    if (!mayShowNew(now)) {
      return;
    }
    newShown_.push_back(now);
  } else if (now - state.lastShown < kNoticeUpdateInterval) {
    return;
  }
  // The returned id replaces the old one, so the next update addresses the notice now on the
  // desktop.
  state.shownAs = notifier_->show(*state.held, state.shownAs, state.ifClosed);
  state.lastShown = now;
  state.held.reset();
}

void NoticeGate::offer(Channel channel, const DesktopNotice& notice) {
  if (notifier_ == nullptr) {
    return;
  }
  MutexLock lock(mu_);
  State& state = channels_[channel];
  state.held = notice;
  trySend(state, clock_->now());
}

bool NoticeGate::finish(Channel channel, const DesktopNotice& notice, IfClosed ifClosed) {
  if (notifier_ == nullptr) {
    return false;
  }
  MutexLock lock(mu_);
  const auto found = channels_.find(channel);
  if (found == channels_.end()) {
    return false;
  }
  // Copied out first, because erase() invalidates `found`.
  const DesktopNotifier::Id shownAs = found->second.shownAs;
  channels_.erase(found);
  if (shownAs == 0) {
    return false;
  }
  notifier_->show(notice, shownAs, ifClosed);
  return true;
}

void NoticeGate::close(Channel channel) {
  MutexLock lock(mu_);
  channels_.erase(channel);
}

bool NoticeGate::hasShown(Channel channel) const {
  MutexLock lock(mu_);
  const auto found = channels_.find(channel);
  return found != channels_.end() && found->second.shownAs != 0;
}

void NoticeGate::offerHandoffMissing(const DesktopNotice& notice) {
  if (notifier_ == nullptr) {
    return;
  }
  MutexLock lock(mu_);
  if (handoff_ == 0) {
    handoff_ = nextChannel_++;
  }
  State& state = channels_[handoff_];
  state.held = notice;
  state.ifClosed = IfClosed::kShowNew;
  trySend(state, clock_->now());
}

void NoticeGate::offerPinningFailures(const std::string& target,
                                      const std::vector<std::string>& errors) {
  if (notifier_ == nullptr || errors.empty()) {
    return;
  }
  MutexLock lock(mu_);
  const Clock::TimePoint now = clock_->now();
  const auto current = channels_.find(failures_);
  // A fresh notice once the last one is older than the window (or none
  // was shown, and none is held).
  const bool fresh =
      failures_ == 0 || current == channels_.end() ||
      (current->second.shownAs != 0 && now - current->second.lastShown >= kFailureMergeWindow);
  // A notice still held unshown is never fresh, so further failures join it however long it waits.
  if (fresh) {
    if (current != channels_.end()) {
      channels_.erase(current);
    }
    failures_ = nextChannel_++;
    failureTarget_ = target;
    failureCommands_ = 0;
    failedItems_ = 0;
    failureNames_.clear();
  } else if (failureTarget_ != target) {
    // Once empty, this stays empty for any named target until a fresh notice starts.
    failureTarget_.clear();
  }
  ++failureCommands_;
  // Counts every error, though only the first names are kept: commands with 3 and 4 errors give 7
  // failed items.
  failedItems_ += errors.size();
  for (const std::string& error : errors) {
    if (failureNames_.size() == notices::kNamedFailures) {
      break;
    }
    failureNames_.push_back(error);
  }
  State& state = channels_[failures_];
  state.ifClosed = IfClosed::kShowNew;
  state.held =
      notices::pinningFailures(failureTarget_, failureCommands_, failedItems_, failureNames_);
  trySend(state, now);
}

void NoticeGate::flush() {
  if (notifier_ == nullptr) {
    return;
  }
  MutexLock lock(mu_);
  const Clock::TimePoint now = clock_->now();
  // Runs in ascending channel number, so when few new notices are allowed, the older channels get
  // them first.
  for (auto& [channel, state] : channels_) {
    trySend(state, now);
  }
}

}  // namespace bv
