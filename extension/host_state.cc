/*
 * Keeps the latest badges, directories and selection under one lock and hands them out as copies,
 * so a caller can walk a result while another thread replaces the stored value.
 */
#include "extension/host_state.h"

namespace bv {

void HostState::setBadgeImage(std::shared_ptr<const Image> image,
                              const std::string& label,
                              const std::string& identifier) {
  // Filled in before locking, so copying the label does not lengthen the time mu_ is held.
  RegisteredBadge badge;
  badge.image = std::move(image);
  badge.label = label;
  MutexLock lock(mu_);
  badges_[identifier] = std::move(badge);
}

std::map<std::string, RegisteredBadge> HostState::badgeImages() const {
  MutexLock lock(mu_);
  return badges_;
}

bool HostState::setDirectories(const std::set<FileURL>& urls) {
  MutexLock lock(mu_);
  // Starting empty, passing {a} twice returns true, then false.
  if (directories_ == urls) {
    return false;
  }
  directories_ = urls;
  return true;
}

std::set<FileURL> HostState::directories() const {
  MutexLock lock(mu_);
  return directories_;
}

void HostState::setSelection(std::optional<std::vector<FileURL>> selection) {
  MutexLock lock(mu_);
  selection_ = std::move(selection);
}

std::optional<std::vector<FileURL>> HostState::selection() const {
  MutexLock lock(mu_);
  return selection_;
}

}  // namespace bv
