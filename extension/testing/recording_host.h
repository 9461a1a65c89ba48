// Test double of the host: records every call the extension makes, in order,
// from any thread; keeps the badge images, directories and selection in a
// HostState as every host does; and drives the extension's callbacks.
//
// Threading: every member may be called from any thread. The drive helpers
// call the extension on the calling thread, which acts as the host's thread.
// mu_ and the lock of state_ are never held together.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "extension/finder_host.h"
#include "extension/finder_sync.h"
#include "extension/host_state.h"
#include "platform/mutex.h"

namespace bv::testing {

struct HostCall {
  enum class Kind { kSetBadgeImage, kSetDirectoryURLs, kSetBadgeIdentifier, kSelectedItemURLs };
  Kind kind;
  std::string identifier;              // badge calls
  std::string label;                   // setBadgeImage
  std::shared_ptr<const Image> image;  // setBadgeImage
  FileURL url;                         // setBadgeIdentifier
  std::set<FileURL> directories;       // setDirectoryURLs
  std::string threadName;              // who called
};

class RecordingHost final : public FinderHost {
 public:
  void setBadgeImage(std::shared_ptr<const Image> image,
                     const std::string& label,
                     const std::string& identifier) override EXCLUDES(mu_);
  void setDirectoryURLs(const std::set<FileURL>& urls) override EXCLUDES(mu_);
  void setBadgeIdentifier(const std::string& identifier, const FileURL& url) override EXCLUDES(mu_);
  std::optional<std::vector<FileURL>> selectedItemURLs() override EXCLUDES(mu_);

  void setSelection(std::optional<std::vector<FileURL>> selection);

  // Driving the extension, as the host would.
  void attach(std::weak_ptr<FinderSync> extension) EXCLUDES(mu_);
  void requestBadge(const FileURL& url) EXCLUDES(mu_);
  Menu menu(MenuKind kind = MenuKind::kContextualMenuForItems) EXCLUDES(mu_);
  // Invokes `action` as the host does when the user picks a menu item;
  // false when the extension is gone or has no such action.
  bool invoke(std::string_view action) EXCLUDES(mu_);

  std::vector<HostCall> calls() const EXCLUDES(mu_);
  std::vector<HostCall> calls(HostCall::Kind kind) const EXCLUDES(mu_);
  // The badge identifier last set on the item at `url`'s path (with or
  // without the directory flag); nullopt when none was set.
  std::optional<std::string> badgeFor(const FileURL& url) const EXCLUDES(mu_);
  // The last set of observed directories; empty when none was handed over.
  std::set<FileURL> directories() const;
  // Forgets the recorded calls and the badges of items; what state() keeps
  // stays.
  void clear() EXCLUDES(mu_);

  // The registered badge images, the observed directories and the selection.
  const HostState& state() const { return state_; }

 private:
  void record(HostCall call) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::vector<HostCall> calls_ GUARDED_BY(mu_);
  std::map<std::string, std::string> badges_ GUARDED_BY(mu_);  // by path
  std::weak_ptr<FinderSync> extension_ GUARDED_BY(mu_);
  HostState state_;  // guarded by its own lock
};

}  // namespace bv::testing
