// The file manager that hosts the extension, seen from the extension: the
// controller through which the extension acts on the file manager.
//
// Threading: setBadgeIdentifier() is called from the host's thread, the
// monitor thread and the main queue, and must accept calls from any thread.
// Every other operation is called on the host's thread.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/file_url.h"
#include "platform/graphics.h"

namespace bv {

class FinderHost {
 public:
  virtual ~FinderHost() = default;

  // Later badges with `identifier` show `image`, labelled `label`.
  virtual void setBadgeImage(std::shared_ptr<const Image> image,
                             const std::string& label,
                             const std::string& identifier) = 0;
  // Replaces the set of observed directories; the host then asks for badges
  // and offers the menu for items below them.
  virtual void setDirectoryURLs(const std::set<FileURL>& urls) = 0;
  // Shows the badge registered under `identifier` on `url`; the empty
  // identifier removes the badge. Both are lent for the call only: a host
  // copies what it keeps (callers reuse them for the next badge).
  virtual void setBadgeIdentifier(const std::string& identifier, const FileURL& url) = 0;
  // The selected items in the host's order; nullopt or empty: no selection.
  virtual std::optional<std::vector<FileURL>> selectedItemURLs() = 0;
};

}  // namespace bv
