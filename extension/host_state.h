// What every host keeps of what the extension tells it and of what the user
// does: the registered badge images, the observed directories and the
// selection. The terminal host, the session service and the recording host
// of the tests all keep these the same way, through this class.
//
// Threading: every member may be called from any thread; mu_ guards every
// field and is never held while calling out.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/file_url.h"
#include "platform/graphics.h"
#include "platform/mutex.h"

namespace bv {

// A badge as registered with setBadgeImage.
struct RegisteredBadge {
  std::shared_ptr<const Image> image;
  std::string label;
};

class HostState {
 public:
  // Registers (or replaces) the badge of `identifier`.
  void setBadgeImage(std::shared_ptr<const Image> image,
                     const std::string& label,
                     const std::string& identifier) EXCLUDES(mu_);
  // The registered badges by identifier.
  std::map<std::string, RegisteredBadge> badgeImages() const EXCLUDES(mu_);

  // Replaces the observed directories; false when they were these already.
  bool setDirectories(const std::set<FileURL>& urls) EXCLUDES(mu_);
  std::set<FileURL> directories() const EXCLUDES(mu_);

  // The selection in the host's order; nullopt: none was made.
  void setSelection(std::optional<std::vector<FileURL>> selection) EXCLUDES(mu_);
  std::optional<std::vector<FileURL>> selection() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, RegisteredBadge> badges_ GUARDED_BY(mu_);
  std::set<FileURL> directories_ GUARDED_BY(mu_);
  std::optional<std::vector<FileURL>> selection_ GUARDED_BY(mu_);
};

}  // namespace bv
