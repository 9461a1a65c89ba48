// The host side of bv-finder: keeps what the extension tells it (badge
// images, observed directories, the badges of the items it shows), holds the
// selection, and reports every call to an observer, in the order the calls
// happen. Badge images, directories and the selection live in a HostState,
// as in every host; the badges of items are this host's own.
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
// observer must not call back into the host. mu_ is taken before the lock of
// state_ (which never calls out), so a call that changes both changes them
// together for every caller that takes mu_.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "extension/finder_host.h"
#include "extension/host_state.h"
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
  // Registers the badge in state() (the terminal draws glyphs of its own)
  // and reports it.
  void setBadgeImage(std::shared_ptr<const Image> image,
                     const std::string& label,
                     const std::string& identifier) override EXCLUDES(mu_);
  void setDirectoryURLs(const std::set<FileURL>& urls) override EXCLUDES(mu_);
  void setBadgeIdentifier(const std::string& identifier, const FileURL& url) override EXCLUDES(mu_);
  // The selection; empty (never nullopt) until one is set.
  std::optional<std::vector<FileURL>> selectedItemURLs() override;

  void setObserver(std::shared_ptr<HostObserver> observer) EXCLUDES(mu_);
  // The selected items are shown while they are selected.
  void setSelection(std::vector<FileURL> selection) EXCLUDES(mu_);

  // Shows `items` until a hideItems() of the same items: their badges are
  // kept from now on. Shows of one item nest; it stays shown until each is
  // undone. Show an item before asking the extension for its badge.
  void showItems(const std::vector<FileURL>& items) EXCLUDES(mu_);
  void hideItems(const std::vector<FileURL>& items) EXCLUDES(mu_);
  // Shows everything below `directory` (and the directory) until hideTree():
  // for a command on a directory, whose badges change over its whole tree.
  void showTree(const FileURL& directory) EXCLUDES(mu_);
  void hideTree(const FileURL& directory) EXCLUDES(mu_);

  // The badge shown on `url`: nullopt when none was set since it is shown
  // ("" when it was removed).
  std::optional<std::string> badgeFor(const FileURL& url) const EXCLUDES(mu_);
  std::set<FileURL> directories() const;
  // The shown paths whose badge is `identifier` now.
  std::vector<std::string> pathsWithBadge(const std::string& identifier) const EXCLUDES(mu_);
  // How many badges the host keeps.
  size_t keptBadgeCount() const EXCLUDES(mu_);

  // The registered badge images, the observed directories and the selection
  // (nullopt there until setSelection()).
  const HostState& state() const { return state_; }

 private:
  bool isShown(const std::string& path) const REQUIRES(mu_);
  // Makes `paths` hold `now` and forgets the badges of the paths it held
  // that are no longer shown.
  void replaceShownPaths(std::set<std::string>& paths, std::set<std::string> now) REQUIRES(mu_);
  // Forgets the badges of `paths` that are no longer shown.
  void forgetHidden(const std::set<std::string>& paths) REQUIRES(mu_);
  void forgetAllHidden() REQUIRES(mu_);

  mutable Mutex mu_;
  std::shared_ptr<HostObserver> observer_ GUARDED_BY(mu_);
  // Guarded by its own lock; changed only with mu_ held as well, together
  // with the path sets below, and read without mu_.
  HostState state_;
  // The paths of state_'s directories and selection, for isShown().
  std::set<std::string> directoryPaths_ GUARDED_BY(mu_);
  std::set<std::string> selectedPaths_ GUARDED_BY(mu_);
  std::map<std::string, size_t> shownItems_ GUARDED_BY(mu_);   // path: shows not yet undone
  std::map<std::string, size_t> shownTrees_ GUARDED_BY(mu_);   // directory path: the same
  std::map<std::string, std::string> badges_ GUARDED_BY(mu_);  // by path, shown items only
};

// A file URL for a path given on the command line: made absolute, with the
// directory flag of what is there.
FileURL urlForArgument(const std::string& path);

}  // namespace bv::host
