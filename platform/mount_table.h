// The mounted volumes of the machine and, for any path, the filesystem that
// holds it: its type name and where it was mounted from.
//
// Threading: every member may be called from any thread at once.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace bv {

struct MountEntry {
  int mountId = 0;         // unique per mount in this mount namespace
  std::string mountPoint;  // absolute path of the volume root
  std::string typeName;    // as statfs reports it ("smbfs" for SMB shares)
  std::string source;      // the mounted-from name
  unsigned devMajor = 0;
  unsigned devMinor = 0;
};

// What statfs tells of the filesystem holding a path.
struct FilesystemInfo {
  std::string typeName;
  std::string mountedFrom;
};

class MountTable {
 public:
  virtual ~MountTable() = default;
  // Every mounted volume, in mount order, hidden ones included.
  virtual std::vector<MountEntry> mountedVolumes() const = 0;
  // The filesystem holding `path`; nullopt when it cannot be examined.
  virtual std::optional<FilesystemInfo> statfs(const std::string& path) const = 0;
};

// /proc/self/mountinfo. The entry holding a path is the one with the path's
// device number (stat, following links) whose mount point is the longest
// prefix of the path (the later one of equals); when none is a prefix (a path
// reached through a link), the last entry with that device. "cifs" and "smb3"
// report as "smbfs".
//
// Caching: the parsed table is kept and read again only when the kernel
// reports that the mount table changed. The object keeps the mountinfo file
// open and polls it without waiting at every call; the kernel marks a change
// with POLLPRI|POLLERR once per open file (proc(5)), so a mount or unmount
// that returned before a call is seen by that call, whichever thread makes
// it. statfs then costs a stat, a poll and a lookup by device number. The
// table is that of the mount namespace the process was in when the object
// was made; a child forked without exec shares the open file, and with it
// the change reports, so it must make its own object.
// A file that is not a procfs mountinfo file never reports a change (a plain
// file a test writes, say): it is read afresh at every call, as is a path
// that cannot be opened. A poll that fails, or a read that failed the call
// before, has the file read again.
//
// Threading: any thread at once. mu_ serialises the poll and the re-read, so
// that the one call that consumes a change report also installs the new table
// before any other call looks; it is held for the poll alone unless the table
// changed. Lookups run outside the lock on an immutable snapshot.
class ProcMountTable final : public MountTable {
 public:
  explicit ProcMountTable(std::string mountinfoPath = "/proc/self/mountinfo");
  ~ProcMountTable() override;
  ProcMountTable(const ProcMountTable&) = delete;
  ProcMountTable& operator=(const ProcMountTable&) = delete;

  std::vector<MountEntry> mountedVolumes() const override;
  std::optional<FilesystemInfo> statfs(const std::string& path) const override;

 private:
  // One parse of the file, with the entries' positions sorted by device
  // number (mount order among equals).
  struct Table {
    std::vector<MountEntry> entries;
    std::vector<std::pair<dev_t, size_t>> byDevice;
  };

  // The current table; null when the file cannot be read.
  std::shared_ptr<const Table> current() const EXCLUDES(mu_);
  // Reads and parses the file: through watched_ when it is open, else by
  // path. Null when it cannot be read.
  std::shared_ptr<const Table> read() const;

  const std::string mountinfoPath_;
  // Open on a procfs mountinfo file for the object's lifetime; -1 when the
  // file is read by path at every call. Its offset is moved under mu_ only.
  const int watched_;
  mutable Mutex mu_;
  // The last table read through watched_; null until the first read, and
  // after a read that failed.
  mutable std::shared_ptr<const Table> table_ GUARDED_BY(mu_);
};

// Parses mountinfo text; malformed lines are skipped. Exposed for tests.
std::vector<MountEntry> parseMountinfo(std::string_view text);

// Reads and parses the mountinfo file at `path`; nullopt when it cannot be
// read. Any thread.
std::optional<std::vector<MountEntry>> readMountinfo(const std::string& path);

}  // namespace bv
