// Whether an application is registered for a URL scheme, as the XDG MIME
// applications associations say (the scheme's MIME type is
// "x-scheme-handler/<scheme>"):
// - the mimeapps.list files, most important first: $XDG_CONFIG_HOME and
//   each of $XDG_CONFIG_DIRS ("<desktop>-mimeapps.list" for each desktop of
//   $XDG_CURRENT_DESKTOP, then "mimeapps.list"), then the "applications"
//   directory of $XDG_DATA_HOME and of each of $XDG_DATA_DIRS; their
//   [Default Applications] and [Added Associations] name handlers, their
//   [Removed Associations] take a handler away for the files after them;
// - the .desktop files in those "applications" directories (and below
//   them) whose MimeType lists the type, unless hidden (Hidden=true) or
//   removed as above.
// A handler counts only when its .desktop file exists and is not hidden, so
// that a stale default left by an uninstalled application counts for none.
//
// Threading: any thread; reads the files each call (no cache), so that an
// application installed meanwhile counts at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bv {

struct SchemeHandlerLookup {
  using Getenv = std::function<const char*(const char*)>;
  // Null: the process's environment.
  Getenv getenv;
  // The desktop file ids (such as "bv-companion.desktop") of the handlers
  // registered for `scheme`, best first; empty when none.
  std::vector<std::string> handlersForScheme(const std::string& scheme) const;
};

}  // namespace bv
