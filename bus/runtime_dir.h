/* Where bv-finderd keeps the files of a session that its clients read: one
 * definition for the service, which writes them, and for every client (the
 * Dolphin plugins load the badge images from there, and take nothing from
 * anywhere else). Plain constants and inline code that C and C++ both
 * include, so that a client takes them without linking anything.
 *
 * The service's runtime directory is <XDG_RUNTIME_DIR>/bv-finderd, or
 * /tmp/bv-finderd-<uid> when XDG_RUNTIME_DIR is unset or relative, as the XDG
 * base directory rules ask to ignore a relative one. Private to the user
 * (0700) once the service made it.
 *
 * Threading: pure functions and constants; any thread. */
#ifndef BV_BUS_RUNTIME_DIR_H_
#define BV_BUS_RUNTIME_DIR_H_

/* The runtime directory's name below XDG_RUNTIME_DIR, and the prefix of its
 * /tmp stand-in (followed by the uid). */
#define BV_BUS_RUNTIME_DIR_NAME "bv-finderd"
#define BV_BUS_RUNTIME_DIR_FALLBACK_PREFIX "/tmp/bv-finderd-"
/* The directory below the runtime directory that holds the badge images, as
 * <size>/<icon name>.png. */
#define BV_BUS_BADGE_IMAGES_DIR "badges"

#ifdef __cplusplus
#include <string>

namespace bv::bus {

// runtimeDirectory: the directory named above; xdgRuntimeDir is the value of
// XDG_RUNTIME_DIR or null when unset.
inline std::string runtimeDirectory(const char* xdgRuntimeDir, unsigned long uid) {
  if (xdgRuntimeDir != nullptr && xdgRuntimeDir[0] == '/') {
    return std::string(xdgRuntimeDir) + "/" BV_BUS_RUNTIME_DIR_NAME;
  }
  return BV_BUS_RUNTIME_DIR_FALLBACK_PREFIX + std::to_string(uid);
}

inline constexpr char kBadgeImagesDir[] = BV_BUS_BADGE_IMAGES_DIR;

}  // namespace bv::bus
#endif

#endif /* BV_BUS_RUNTIME_DIR_H_ */
