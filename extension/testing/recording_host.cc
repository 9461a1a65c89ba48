/*
 * Logs the extension's calls as HostCall entries while applying them, and plays the host's part by
 * calling back into the attached extension. Badges set on items are kept here under mu_, whereas
 * images, directories and the selection go to state_, which locks itself. Each setter updates its
 * state before appending to the log, so a call found through calls() has already taken effect.
 */
#include "extension/testing/recording_host.h"

#include "platform/thread.h"

namespace bv::testing {

void RecordingHost::record(HostCall call) {
  // Must run on the thread that made the call, or the entry would name the wrong one.
  call.threadName = currentThreadName();
  MutexLock lock(mu_);
  calls_.push_back(std::move(call));
}

void RecordingHost::setBadgeImage(std::shared_ptr<const Image> image,
                                  const std::string& label,
                                  const std::string& identifier) {
  state_.setBadgeImage(image, label, identifier);
  HostCall call{HostCall::Kind::kSetBadgeImage, identifier, label, std::move(image), {}, {}, {}};
  record(std::move(call));
}

void RecordingHost::setDirectoryURLs(const std::set<FileURL>& urls) {
  state_.setDirectories(urls);
  record({HostCall::Kind::kSetDirectoryURLs, {}, {}, nullptr, {}, urls, {}});
}

void RecordingHost::setBadgeIdentifier(const std::string& identifier, const FileURL& url) {
  {
    MutexLock lock(mu_);
    // A removal is stored too, as an empty string, so badgeFor() then yields "" rather than
    // nullopt.
    badges_[url.path()] = identifier;
  }
  record({HostCall::Kind::kSetBadgeIdentifier, identifier, {}, nullptr, url, {}, {}});
}

std::optional<std::vector<FileURL>> RecordingHost::selectedItemURLs() {
  record({HostCall::Kind::kSelectedItemURLs, {}, {}, nullptr, {}, {}, {}});
  return state_.selection();
}

void RecordingHost::setSelection(std::optional<std::vector<FileURL>> selection) {
  state_.setSelection(std::move(selection));
}

void RecordingHost::attach(std::weak_ptr<FinderSync> extension) {
  MutexLock lock(mu_);
  extension_ = std::move(extension);
}

void RecordingHost::requestBadge(const FileURL& url) {
  // The strong reference keeps the extension alive through the callback. mu_ is released first
  // because the extension may call setBadgeIdentifier() from inside it, which takes mu_ again;
  // menu() and invoke() follow the same pattern.
  std::shared_ptr<FinderSync> extension;
  {
    MutexLock lock(mu_);
    extension = extension_.lock();
  }
  if (extension) {
    extension->requestBadgeIdentifierForURL(url);
  }
}

Menu RecordingHost::menu(MenuKind kind) {
  std::shared_ptr<FinderSync> extension;
  {
    MutexLock lock(mu_);
    extension = extension_.lock();
  }
  return extension ? extension->menuForMenuKind(kind) : Menu{};
}

bool RecordingHost::invoke(std::string_view action) {
  std::shared_ptr<FinderSync> extension;
  {
    MutexLock lock(mu_);
    extension = extension_.lock();
  }
  if (!extension) {
    return false;
  }
  MenuItem sender("", std::string(action), "");
  return extension->performMenuAction(action, sender);
}

std::vector<HostCall> RecordingHost::calls() const {
  MutexLock lock(mu_);
  return calls_;
}

std::vector<HostCall> RecordingHost::calls(HostCall::Kind kind) const {
  MutexLock lock(mu_);
  std::vector<HostCall> out;
  for (const HostCall& call : calls_) {
    if (call.kind == kind) {
      out.push_back(call);
    }
  }
  return out;
}

std::optional<std::string> RecordingHost::badgeFor(const FileURL& url) const {
  MutexLock lock(mu_);
  auto it = badges_.find(url.path());
  if (it == badges_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::set<FileURL> RecordingHost::directories() const {
  return state_.directories();
}

void RecordingHost::clear() {
  MutexLock lock(mu_);
  // The extension stays attached, so it can be driven again straight after.
  calls_.clear();
  badges_.clear();
}

}  // namespace bv::testing
