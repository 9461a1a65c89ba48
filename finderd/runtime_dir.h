// Where bv-finderd keeps the files of a session that its clients read: one
// definition for the service, which writes them, and for every client (the
// Dolphin plugins load the badge images from there, and take nothing from
// anywhere else). Plain inline code, so that a client includes this without
// linking anything.
//
// Threading: pure functions and constants; any thread.
#pragma once

#include <string>

namespace bv::finderd {

// The service's runtime directory: <xdgRuntimeDir>/bv-finderd, or
// /tmp/bv-finderd-<uid> when xdgRuntimeDir (the value of XDG_RUNTIME_DIR) is
// unset (null) or relative, as the XDG base directory rules ask to ignore a
// relative one. Private to the user (0700) once the service made it.
inline std::string runtimeDirectory(const char* xdgRuntimeDir, unsigned long uid) {
  if (xdgRuntimeDir != nullptr && xdgRuntimeDir[0] == '/') {
    return std::string(xdgRuntimeDir) + "/bv-finderd";
  }
  return "/tmp/bv-finderd-" + std::to_string(uid);
}

// The directory below the runtime directory that holds the badge images, as
// <size>/<icon name>.png.
inline constexpr char kBadgeImagesDir[] = "badges";

}  // namespace bv::finderd
