// bv-finder unmount VOLUME: unmounts a Brindle Vault volume from a terminal
// while bv-finderd runs. The service is asked to let go of the volume first
// (ReleaseVolume, only when it runs: the call starts no service), then the
// volume is unmounted with fusermount3 -u (umount for a volume that is no
// FUSE mount). When the unmount fails as busy, what holds the volume is
// named, process by process.
//
// Threading: the calling thread alone.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "host/cli.h"

namespace bv::host {

// How long the service may take to let go of a volume.
inline constexpr std::chrono::milliseconds kReleaseTimeout{5000};

// Asks the bv-finderd on the session bus at `busAddress` (empty: the
// user's bus) to let go of `volume`: nullopt when no service runs there (or
// no bus), else its answer (true: it holds nothing there any more). `error`
// gets why a call that was made failed.
std::optional<bool> releaseVolumeInService(const std::string& busAddress,
                                           const std::string& volume,
                                           std::string* error);

// The subcommand; 0 once the volume is unmounted, 1 when it is not, 2 for
// a bad command line.
int unmountCommand(const CommandLine& line);

}  // namespace bv::host
