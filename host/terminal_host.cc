#include "host/terminal_host.h"

#include <sys/stat.h>

namespace bv::host {

void TerminalHost::setBadgeImage(std::shared_ptr<const Image> /*image*/,
                                 const std::string& label,
                                 const std::string& identifier) {
  // The terminal draws glyphs of its own; only the registration is reported.
  MutexLock lock(mu_);
  if (observer_) {
    observer_->badgeImageSet(identifier, label);
  }
}

void TerminalHost::setDirectoryURLs(const std::set<FileURL>& urls) {
  MutexLock lock(mu_);
  directories_ = urls;
  if (observer_) {
    observer_->directoriesSet(urls);
  }
}

void TerminalHost::setBadgeIdentifier(const std::string& identifier, const FileURL& url) {
  MutexLock lock(mu_);
  // Keyed by path: the host shows one badge per item, however the URL of
  // the item was spelled (with or without the directory flag).
  badges_[url.path()] = identifier;
  if (observer_) {
    observer_->badgeSet(identifier, url);
  }
}

std::optional<std::vector<FileURL>> TerminalHost::selectedItemURLs() {
  MutexLock lock(mu_);
  return selection_;
}

void TerminalHost::setObserver(std::shared_ptr<HostObserver> observer) {
  MutexLock lock(mu_);
  observer_ = std::move(observer);
}

void TerminalHost::setSelection(std::vector<FileURL> selection) {
  MutexLock lock(mu_);
  selection_ = std::move(selection);
}

std::optional<std::string> TerminalHost::badgeFor(const FileURL& url) const {
  MutexLock lock(mu_);
  auto it = badges_.find(url.path());
  if (it == badges_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::set<FileURL> TerminalHost::directories() const {
  MutexLock lock(mu_);
  return directories_;
}

std::vector<std::string> TerminalHost::pathsWithBadge(const std::string& identifier) const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [path, badge] : badges_) {
    if (badge == identifier) {
      out.push_back(path);
    }
  }
  return out;
}

FileURL urlForArgument(const std::string& path) {
  struct stat st {};
  const bool isDirectory = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return FileURL::fileURLWithPath(path, isDirectory);
}

}  // namespace bv::host
