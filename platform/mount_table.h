// The mounted volumes of the machine and, for any path, the filesystem that
// holds it: its type name and where it was mounted from.
//
// Threading: every member may be called from any thread at once; nothing is
// cached, every call reads the system afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// prefix of the path; "cifs" and "smb3" report as "smbfs".
class ProcMountTable final : public MountTable {
 public:
  explicit ProcMountTable(std::string mountinfoPath = "/proc/self/mountinfo")
      : mountinfoPath_(std::move(mountinfoPath)) {}

  std::vector<MountEntry> mountedVolumes() const override;
  std::optional<FilesystemInfo> statfs(const std::string& path) const override;

 private:
  std::string mountinfoPath_;
};

// Parses mountinfo text; malformed lines are skipped. Exposed for tests.
std::vector<MountEntry> parseMountinfo(std::string_view text);

}  // namespace bv
