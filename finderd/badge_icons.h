// The registered badges as PNG files, for file managers that take an image
// file or an icon name rather than a drawing.
//
// Each badge is rendered at every size of kBadgeIconSizes twice over: into
// the service's runtime directory, whose files clients load by path, and
// into the user's hicolor icon theme as the emblem "emblem-bv-<identifier>"
// (blanks made '-'), for clients that take icon names only. Every file is
// written under a temporary name in its directory and renamed into place, so
// a reader sees either the old file or the whole new one; a file whose bytes
// would not change is left alone. Only a regular file is read to compare,
// opened without following a link or waiting on a FIFO or device; anything
// else at an icon's path is replaced. Below the runtime directory, which is
// private to the user, the folders are opened without following links, and
// an entry that is not a directory where one belongs is replaced by one.
//
// Encoding the PNGs is most of the work, so each encoding is kept in the
// user's image cache (<cacheHome>/bv-finderd, 0700) under a key made of the
// pixels it encodes: a later run (a restart, a new session) that draws the
// same pixels takes the PNG from there instead of encoding it again. A cache
// file is used only when it is a regular file of the user, of at most 1 MiB,
// in the cache format and whole (a hash of its PNG bytes matches the one it
// holds); anything else is encoded anew and replaced. A cache that cannot be
// had only costs the encoding.
//
// Identifiers come from the extension and are not trusted to make paths:
// one that is empty, ".", "..", holds a '/' or a control character, or is
// too long for a file name installs nothing and is named in the error.
//
// Threading: plain functions on the calling thread, holding no lock. They
// touch only the file system, so calls may run at once from several threads
// or processes; each file ends up whole, written by one of them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "extension/host_state.h"

namespace bv::finderd {

inline constexpr int kBadgeIconSizes[] = {16, 22, 32, 48, 64, 128, 256};

struct BadgeIconDirs {
  // Private to the user (0700): <runtimeDir>/badges/<size>/<iconName>.png
  // (kBadgeImagesDir of runtime_dir.h), where the Dolphin plugins read them.
  std::string runtimeDir;
  // The user's data directory: <dataHome>/icons/hicolor/<size>x<size>/emblems/.
  std::string dataHome;
  // Why a directory above is empty; installBadgeIcons() reports it.
  std::string error;
  // The user's image cache, private to the user (0700); "" for none, with
  // the reason in cacheError (reported with the other failures).
  std::string cacheDir;
  std::string cacheError;
};

// runtimeDir: runtimeDirectory() of runtime_dir.h ($XDG_RUNTIME_DIR/bv-finderd,
// or /tmp/bv-finderd-<uid> without an XDG_RUNTIME_DIR); made by
// privateDirectory(). dataHome: $XDG_DATA_HOME,
// else $HOME/.local/share, else the passwd entry's home + /.local/share.
// Relative values of the variables are ignored, as the XDG base directory
// rules ask. cacheDir: $XDG_CACHE_HOME/bv-finderd, else $HOME/.cache/bv-finderd,
// else the passwd entry's home + /.cache/bv-finderd, made by
// privateDirectory(). A directory that cannot be had is left empty, with the reason
// in `error`. Reads the environment: call it before starting threads that
// might change it.
BadgeIconDirs badgeIconDirsFromEnvironment();

// Makes `path` a directory only the effective user can enter: creates it with
// mode 0700 (its parent must exist), or takes the one that is there when it
// is a directory, not a symbolic link, owned by the effective user, and then
// takes group and other access away. False, with the reason naming `path` in
// `error`, otherwise.
bool privateDirectory(const std::string& path, std::string* error);

// The icon name of the badge `identifier`: "emblem-bv-" and the identifier
// with blanks made '-' ("parent pinned" gives "emblem-bv-parent-pinned").
std::string badgeIconName(const std::string& identifier);

struct InstalledBadge {
  std::string label;
  std::string iconName;
  std::map<uint32_t, std::string> pngBySize;  // size: runtime PNG written for it
};

// Renders and installs every badge of `badges` (as HostState::badgeImages()
// gives them) into `dirs`, making the directories below them as needed, and
// updates the modification time of <dataHome>/icons/hicolor when an icon
// there changed so that icon caches look again.
//
// Returns the badges with at least one runtime PNG, each with the sizes that
// were written. Failures do not stop the rest: a theme that cannot be
// written still leaves the runtime PNGs, and one bad identifier or file does
// not keep the other badges out. `error` (may be null) is set to every
// failure, "; "-separated, each naming its badge or path and the reason;
// it is cleared when nothing failed.
std::map<std::string, InstalledBadge> installBadgeIcons(
    const std::map<std::string, RegisteredBadge>& badges,
    const BadgeIconDirs& dirs,
    std::string* error);

}  // namespace bv::finderd
