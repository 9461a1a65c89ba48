// The host side of bv-finder: keeps what the extension tells it (badge
// images, observed directories, badges per item), holds the selection, and
// reports every call to an observer, in the order the calls happen.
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
  void setSelection(std::vector<FileURL> selection);

  // The badge shown on `url`: nullopt when none was ever set ("" when it
  // was removed).
  std::optional<std::string> badgeFor(const FileURL& url) const;
  std::set<FileURL> directories() const;
  // The paths whose badge is `identifier` now.
  std::vector<std::string> pathsWithBadge(const std::string& identifier) const;

 private:
  mutable Mutex mu_;
  std::shared_ptr<HostObserver> observer_ GUARDED_BY(mu_);
  std::set<FileURL> directories_ GUARDED_BY(mu_);
  std::map<std::string, std::string> badges_ GUARDED_BY(mu_);  // by path
  std::vector<FileURL> selection_ GUARDED_BY(mu_);
};

// A file URL for a path given on the command line: made absolute, with the
// directory flag of what is there.
FileURL urlForArgument(const std::string& path);

}  // namespace bv::host
