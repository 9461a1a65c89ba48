// The status read of an item whose volume check has just looked it up.
//
// The volume check already took the item's stat, so the read starts with the
// attribute: a read that succeeds shows the item is there, and only a read
// that fails is followed by the existence test, which tells a missing item
// from one whose attribute cannot be read. The answer is the one
// BrindleVaultFinderSync::getPinningStatusForURL gives: "invalid" when
// nothing exists at the path or the value is not UTF-8, "unpinned" when the
// value cannot be read.
//
// Threading: any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace bv {

std::string readPinningStatusOfCheckedItem(const std::string& path);

// The status of `path` as an item of the volume mounted at `volumeRoot`
// (device `volumeDevice`), decided by the item the path leads to: nullopt
// when that item is not on the volume, so that nothing of it is read or
// written (a link whose target lies elsewhere, a filesystem mounted inside
// the volume). A link is answered by the item it leads to, held open and
// reached through its descriptor, as the pinning commands reach it; any
// other item is read without following links, so that a path swapped for a
// link after the check leads the read nowhere else. Otherwise as
// getPinningStatusForURL: "invalid" when nothing is there (a dangling
// link), "unpinned" when the value cannot be read. With `throughLink`, it
// is set to whether the path is a link.
//
// Threading: any thread, also one with a file table of its own (the item
// is reached through /proc/thread-self).
std::optional<std::string> readPinningStatusOnVolume(const std::string& path,
                                                     const std::string& volumeRoot,
                                                     dev_t volumeDevice,
                                                     bool* throughLink = nullptr);

}  // namespace bv
