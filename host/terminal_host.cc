/*
 * Keeps the badge map in step with four records of shown paths: directories, selection, counted
 * items and counted trees. A badge is stored only if one of the records covers its path. Calls
 * that stop showing something change the record first and then test the affected badges against
 * all four, so a badge survives while another record still covers it.
 */
#include "host/terminal_host.h"

#include <sys/stat.h>

#include <iterator>

namespace bv::host {
namespace {

template <typename URLs>
std::set<std::string> pathsOf(const URLs& urls) {
  std::set<std::string> paths;
  for (const FileURL& url : urls) {
    paths.insert(url.path());
  }
  return paths;
}

}  // namespace

void TerminalHost::setBadgeImage(std::shared_ptr<const Image> image,
                                 const std::string& label,
                                 const std::string& identifier) {
  MutexLock lock(mu_);
  state_.setBadgeImage(std::move(image), label, identifier);
  if (observer_) {
    observer_->badgeImageSet(identifier, label);
  }
}

void TerminalHost::setDirectoryURLs(const std::set<FileURL>& urls) {
  MutexLock lock(mu_);
  // The observer below is told of each call, even when state_ returns false here and the path set
  // stays as it was.
  if (state_.setDirectories(urls)) {
    replaceShownPaths(directoryPaths_, pathsOf(urls));
  }
  if (observer_) {
    observer_->directoriesSet(urls);
  }
}

void TerminalHost::setBadgeIdentifier(const std::string& identifier, const FileURL& url) {
  MutexLock lock(mu_);
  // Keyed by path: the host shows one badge per item, however the URL of
  // the item was spelled (with or without the directory flag).
  if (isShown(url.path())) {
    badges_[url.path()] = identifier;
  }
  if (observer_) {
    observer_->badgeSet(identifier, url);
  }
}

std::optional<std::vector<FileURL>> TerminalHost::selectedItemURLs() {
  return state_.selection().value_or(std::vector<FileURL>());
}

void TerminalHost::setObserver(std::shared_ptr<HostObserver> observer) {
  MutexLock lock(mu_);
  observer_ = std::move(observer);
}

void TerminalHost::setSelection(std::vector<FileURL> selection) {
  MutexLock lock(mu_);
  // Must come before the move on the next line, which gives `selection` away.
  replaceShownPaths(selectedPaths_, pathsOf(selection));
  state_.setSelection(std::move(selection));
}

void TerminalHost::showItems(const std::vector<FileURL>& items) {
  MutexLock lock(mu_);
  for (const FileURL& url : items) {
    ++shownItems_[url.path()];
  }
}

void TerminalHost::hideItems(const std::vector<FileURL>& items) {
  MutexLock lock(mu_);
  std::set<std::string> hidden;
  for (const FileURL& url : items) {
    auto it = shownItems_.find(url.path());
    // An item that was never shown is ignored. An item shown twice goes from 2 to 1 on the first
    // hide and keeps its badge; the second hide reaches 0 and erases the entry.
    if (it != shownItems_.end() && --it->second == 0) {
      shownItems_.erase(it);
      hidden.insert(url.path());
    }
  }
  forgetHidden(hidden);
}

void TerminalHost::showTree(const FileURL& directory) {
  MutexLock lock(mu_);
  ++shownTrees_[directory.path()];
}

void TerminalHost::hideTree(const FileURL& directory) {
  MutexLock lock(mu_);
  auto it = shownTrees_.find(directory.path());
  if (it != shownTrees_.end() && --it->second == 0) {
    shownTrees_.erase(it);
    // The badges that the tree kept are listed nowhere, so the whole map is tested.
    forgetAllHidden();
  }
}

bool TerminalHost::isShown(const std::string& path) const {
  if (shownItems_.contains(path) || selectedPaths_.contains(path) ||
      directoryPaths_.contains(path)) {
    return true;
  }
  for (const auto& [root, count] : shownTrees_) {
    if (pathIsOnVolume(path, root)) {
      return true;
    }
  }
  return false;
}

void TerminalHost::replaceShownPaths(std::set<std::string>& paths, std::set<std::string> now) {
  // After the swap `now` holds the old paths, while isShown() already sees the new ones. Going
  // from {a, b} to {b, c}, both a and b are tested: b stays, a loses its badge unless another
  // record covers it.
  paths.swap(now);
  forgetHidden(now);
}

void TerminalHost::forgetHidden(const std::set<std::string>& paths) {
  for (const std::string& path : paths) {
    if (!isShown(path)) {
      badges_.erase(path);
    }
  }
}

void TerminalHost::forgetAllHidden() {
  for (auto it = badges_.begin(); it != badges_.end();) {
    // erase() returns the next iterator; the erased one is no longer valid to advance.
    it = isShown(it->first) ? std::next(it) : badges_.erase(it);
  }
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
  return state_.directories();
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

size_t TerminalHost::keptBadgeCount() const {
  MutexLock lock(mu_);
  return badges_.size();
}

FileURL urlForArgument(const std::string& path) {
  struct stat st {};
  // stat() follows symbolic links, so a link to a directory counts as one; a path that cannot be
  // examined counts as a non-directory.
  const bool isDirectory = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return FileURL::fileURLWithPath(path, isDirectory);
}

}  // namespace bv::host
