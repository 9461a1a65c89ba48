// The host side of bv-finder: keeps what the extension tells it (observed
// directories, the badges of the items it shows), holds the selection, and
// reports every call to an observer, in the order the calls happen.
//
// Badges are kept only for the items the host shows, as a file manager
// keeps them only for the items of its open windows: the directories the
// extension has it observe, the selection, the items that a command or a
// view shows (showItems) and everything below a directory that a pending
// command works on (showTree). The extension badges items anywhere on its
// volumes, a pin feed included; a host that kept every badge it was ever
// given would grow with every name a volume ever reported. A badge set on
// an item that is not shown is reported to the observer and forgotten.
//
// Threading: every member may be called from any thread. The observer is
// called with the host's lock held, so events come out in call order; an
// observer must not call back into the host.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "extension/finder_host.h"
#include "platform/mutex.h"

namespace bv::host {

class HostObserver {
 public:
  virtual ~HostObserver() = default;
  virtual void badgeImageSet(const std::string& identifier, const std::string& label) {
    (void)identifier;
    (void)label;
  }
  virtual void directoriesSet(const std::set<FileURL>& urls) { (void)urls; }
  virtual void badgeSet(const std::string& identifier, const FileURL& url) {
    (void)identifier;
    (void)url;
  }
};

class TerminalHost final : public FinderHost {
 public:
  void setBadgeImage(std::shared_ptr<const Image> image,
                     const std::string& label,
                     const std::string& identifier) override;
  void setDirectoryURLs(const std::set<FileURL>& urls) override;
  void setBadgeIdentifier(const std::string& identifier, const FileURL& url) override;
  std::optional<std::vector<FileURL>> selectedItemURLs() override;

  void setObserver(std::shared_ptr<HostObserver> observer);
  // The selected items are shown while they are selected.
  void setSelection(std::vector<FileURL> selection);

  // Shows `items` until a hideItems() of the same items: their badges are
  // kept from now on. Shows of one item nest; it stays shown until each is
  // undone. Show an item before asking the extension for its badge.
  void showItems(const std::vector<FileURL>& items);
  void hideItems(const std::vector<FileURL>& items);
  // Shows everything below `directory` (and the directory) until hideTree():
  // for a command on a directory, whose badges change over its whole tree.
  void showTree(const FileURL& directory);
  void hideTree(const FileURL& directory);

  // The badge shown on `url`: nullopt when none was set since it is shown
  // ("" when it was removed).
  std::optional<std::string> badgeFor(const FileURL& url) const;
  std::set<FileURL> directories() const;
  // The shown paths whose badge is `identifier` now.
  std::vector<std::string> pathsWithBadge(const std::string& identifier) const;
  // How many badges the host keeps.
  size_t keptBadgeCount() const;

 private:
  bool isShown(const std::string& path) const REQUIRES(mu_);
  // Forgets the badges of `paths` that are no longer shown.
  void forgetHidden(const std::vector<std::string>& paths) REQUIRES(mu_);
  void forgetAllHidden() REQUIRES(mu_);

  mutable Mutex mu_;
  std::shared_ptr<HostObserver> observer_ GUARDED_BY(mu_);
  std::set<FileURL> directories_ GUARDED_BY(mu_);
  std::set<std::string> directoryPaths_ GUARDED_BY(mu_);
  std::vector<FileURL> selection_ GUARDED_BY(mu_);
  std::set<std::string> selectedPaths_ GUARDED_BY(mu_);
  std::map<std::string, size_t> shownItems_ GUARDED_BY(mu_);   // path: shows not yet undone
  std::map<std::string, size_t> shownTrees_ GUARDED_BY(mu_);   // directory path: the same
  std::map<std::string, std::string> badges_ GUARDED_BY(mu_);  // by path, shown items only
};

// A file URL for a path given on the command line: made absolute, with the
// directory flag of what is there.
FileURL urlForArgument(const std::string& path);

}  // namespace bv::host
