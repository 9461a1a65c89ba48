// What at a volume's root counts as its pin feed: one definition for the
// extension's reader, which opens it, and for bv-finder doctor, which tells
// the user whether a volume has one or is left to polling.
//
// Threading: pure functions; any thread.
#pragma once

#include <sys/stat.h>

namespace bv::pinfeed {

// Whether `feed` (the status of kFeedFileName at the volume's root, a link
// not followed) is the volume's feed: a regular file or a FIFO of the
// volume's own filesystem (`volumeRoot`), so that neither a device nor
// anything mounted over the name from elsewhere is read as one.
inline bool isPinfeedFile(const struct stat& feed, const struct stat& volumeRoot) {
  return (S_ISREG(feed.st_mode) || S_ISFIFO(feed.st_mode)) && feed.st_dev == volumeRoot.st_dev;
}

}  // namespace bv::pinfeed
