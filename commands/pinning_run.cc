/*
 * Marks items begun and, at a stop, hands back the rest under the same mutex, so no item is both
 * run and reported.
 */
#include "commands/pinning_run.h"

namespace bv {

// begun_ is sized through items_, declared before it, because the parameter is already moved from.
PinningRun::PinningRun(std::shared_ptr<const std::vector<FileURL>> items,
                       std::string targetStatus,
                       std::shared_ptr<DispatchQueue> aggregation,
                       Clock::TimePoint started,
                       uint64_t noticeChannel)
    : items_(std::move(items)),
      targetStatus_(std::move(targetStatus)),
      aggregation_(std::move(aggregation)),
      started_(started),
      noticeChannel_(noticeChannel),
      begun_(items_->size(), false) {}

bool PinningRun::begin(size_t index) {
  MutexLock lock(mu_);
  if (stopped_) {
    return false;
  }
  begun_[index] = true;
  ++begunCount_;
  return true;
}

std::vector<size_t> PinningRun::stop() {
  MutexLock lock(mu_);
  std::vector<size_t> notBegun;
  if (stopped_) {
    return notBegun;
  }
  stopped_ = true;
  // With 5 items and 2 begun, the scan ends at the third index found; counting an index twice
  // would lose one.
  const size_t wanted = begun_.size() - begunCount_;
  notBegun.reserve(wanted);
  for (size_t index = 0; index < begun_.size() && notBegun.size() < wanted; ++index) {
    if (!begun_[index]) {
      notBegun.push_back(index);
    }
  }
  return notBegun;
}

}  // namespace bv
