// One run of a pinning command over a selection: what its per-item tasks
// share, and what lets teardown stop it before it has written everything.
//
// Threading: begin() runs on the worker that runs an item's task, stop() on
// the host's thread; both may run at once. mu_ guards which items have begun
// and whether the run was stopped. results() is touched only by work running
// on the aggregation queue, which serialises it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/file_url.h"
#include "platform/mutex.h"

namespace bv {

// A run shows its progress on the desktop (one notice, updated in place, and
// its end) when it has at least kProgressItems items, or once it has run for
// kProgressAfter: below both it ends before a notice would be read, and its
// badges say it all. Thunar shows no badges, so that its users see a large
// command happen.
inline constexpr size_t kProgressItems = 100;
inline constexpr std::chrono::seconds kProgressAfter{2};

// What the items of a run came to so far.
struct PinningRunResults {
  uint64_t succeeded = 0;
  uint64_t skipped = 0;             // already in the target state
  uint64_t offVolume = 0;           // not on a Brindle Vault volume once resolved
  std::vector<std::string> errors;  // "<last path component>: <description>"
  // When the progress notice may be offered again (kNoticeUpdateInterval
  // after the last offer).
  Clock::TimePoint nextProgress{};
  uint64_t done() const { return succeeded + skipped + offVolume + errors.size(); }
};

class PinningRun {
 public:
  PinningRun(std::shared_ptr<const std::vector<FileURL>> items,
             std::string targetStatus,
             std::shared_ptr<DispatchQueue> aggregation,
             Clock::TimePoint started = {},
             uint64_t noticeChannel = 0);

  const std::vector<FileURL>& items() const { return *items_; }
  const std::string& targetStatus() const { return targetStatus_; }
  DispatchQueue& aggregation() const { return *aggregation_; }
  // When the run began (the injected clock), and its progress notice's
  // channel (NoticeGate).
  Clock::TimePoint started() const { return started_; }
  uint64_t noticeChannel() const { return noticeChannel_; }
  // Aggregation queue only.
  PinningRunResults& results() { return results_; }

  // Whether the task of items()[index] may go on to read and write its item:
  // false once the run was stopped, and the item then counts among those
  // stop() returned. Called once per index.
  bool begin(size_t index) EXCLUDES(mu_);
  // Stops the run: no task begins after it returns; tasks that began finish.
  // Returns the indexes of the items that had not begun, in selection order;
  // empty when every item had begun or the run was stopped before.
  std::vector<size_t> stop() EXCLUDES(mu_);

 private:
  const std::shared_ptr<const std::vector<FileURL>> items_;
  const std::string targetStatus_;
  const std::shared_ptr<DispatchQueue> aggregation_;
  const Clock::TimePoint started_;
  const uint64_t noticeChannel_;
  PinningRunResults results_;

  Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<bool> begun_ GUARDED_BY(mu_);
  size_t begunCount_ GUARDED_BY(mu_) = 0;
};

}  // namespace bv
