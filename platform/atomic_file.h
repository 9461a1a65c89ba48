// Replacing a file's content in one step.
//
// Threading: any thread; calls for different paths may run at once.
#pragma once

#include <sys/types.h>

#include <string>

namespace bv {

// Writes `data` to `path` atomically: into a new hidden file beside it (not
// named like the target, so that nothing looking for the target's kind of
// name takes it), flushed to disk and given `mode`, then renamed over `path`,
// so that a reader sees the old content or the new, never part of it. The
// temporary file is removed when anything fails. Returns 0 or an errno.
int writeFileAtomically(const std::string& path, const std::string& data, mode_t mode = 0600);

}  // namespace bv
