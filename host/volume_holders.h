// What keeps a mounted volume busy: the processes with a file, a working or
// root directory, or a mapping on it, as the process table tells. Used by
// bv-finder unmount (when the unmount fails as busy) and bv-finder doctor.
//
// Nothing here calls into the volume's filesystem: open files are matched
// by the mount id of their fdinfo, directories by the path their link
// names, mappings by device number. A filesystem that has stopped answering
// cannot hang the look.
//
// Threading: pure functions of the process table; any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/mount_table.h"

namespace bv::host {

struct VolumeHolder {
  pid_t pid = 0;
  std::string command;  // the file name of its program (else its comm)
  std::string what;     // "open file PATH", "working directory", ...
};

// The processes of `procRoot` (the /proc layout) that hold `mount`, in pid
// order, each what first holds it. Processes this user may not look into
// are not seen.
std::vector<VolumeHolder> volumeHolders(const MountEntry& mount,
                                        const std::string& procRoot = "/proc");

// One line per holder, "PID (COMMAND): WHAT", each made terminal-safe.
std::string describeHolders(const std::vector<VolumeHolder>& holders);

}  // namespace bv::host
