// Test double of the host: records every call the extension makes, in order,
// from any thread; holds a selection; and drives the extension's callbacks.
//
// Threading: every member may be called from any thread. The drive helpers
// call the extension on the calling thread, which acts as the host's thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "extension/finder_host.h"
#include "extension/finder_sync.h"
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
                     const std::string& identifier) override;
  void setDirectoryURLs(const std::set<FileURL>& urls) override;
  void setBadgeIdentifier(const std::string& identifier, const FileURL& url) override;
  std::optional<std::vector<FileURL>> selectedItemURLs() override;

  void setSelection(std::optional<std::vector<FileURL>> selection);

  // Driving the extension, as the host would.
  void attach(std::weak_ptr<FinderSync> extension);
  void requestBadge(const FileURL& url);
  Menu menu(MenuKind kind = MenuKind::kContextualMenuForItems);
  // Invokes `action` as the host does when the user picks a menu item;
  // false when the extension is gone or has no such action.
  bool invoke(std::string_view action);

  std::vector<HostCall> calls() const;
  std::vector<HostCall> calls(HostCall::Kind kind) const;
  // The badge identifier last set on the item at `url`'s path (with or
  // without the directory flag); nullopt when none was set.
  std::optional<std::string> badgeFor(const FileURL& url) const;
  // The last set of observed directories; empty when none was handed over.
  std::set<FileURL> directories() const;
  void clear();

 private:
  void record(HostCall call);

  mutable Mutex mu_;
  std::vector<HostCall> calls_ GUARDED_BY(mu_);
  std::map<std::string, std::string> badges_ GUARDED_BY(mu_);  // by path
  std::set<FileURL> directories_ GUARDED_BY(mu_);
  std::optional<std::vector<FileURL>> selection_ GUARDED_BY(mu_);
  std::weak_ptr<FinderSync> extension_ GUARDED_BY(mu_);
};

}  // namespace bv::testing
