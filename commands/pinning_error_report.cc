#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "commands/app_group.h"
#include "extension/brindle_vault_finder_sync.h"

namespace bv {
namespace {

constexpr char kPinningErrorFile[] = "pinning_errors";
constexpr char kPinningErrorNotification[] = "kesto.BrindleVault.pinning.error";

// The pinning error file, as the companion application reads it: UTF-8 text,
// one record per failure, each record one line
//
//   Error setting to <target status>: <entry>\n
//
// where the entry is "<last path component>: <description>" (made by the
// pinning command). An entry is written byte for byte unless it holds a line
// feed or a carriage return, which would break its record into lines of
// which one could pass for a record of its own. Such an entry is written
// encoded: the marker "//" first, then the entry with each backslash doubled,
// each line feed as "\n" and each carriage return as "\r" (a backslash and
// the letter). To read an entry back: if it begins with "//", drop the
// marker and undo the three escapes from left to right; otherwise take it
// as it stands. This is unambiguous because no entry as written begins with
// "//" unless encoded: a last path component holds no "/", except the root's,
// which is "/" alone and gives "/: ...".
constexpr char kEncodedEntryMarker[] = "//";

std::string entryAsWritten(const std::string& entry) {
  if (entry.find_first_of("\n\r") == std::string::npos) {
    return entry;
  }
  std::string written = kEncodedEntryMarker;
  for (const char c : entry) {
    switch (c) {
      case '\n':
        written += "\\n";
        break;
      case '\r':
        written += "\\r";
        break;
      case '\\':
        written += "\\\\";
        break;
      default:
        written += c;
    }
  }
  return written;
}

// False when the file's last byte is there and is not a line feed: a record
// was cut short by an earlier writer (one killed half-way, or one whose
// removal of a partial record failed). A byte that cannot be read counts as
// a line end, so that no empty line is made on a guess.
bool endsWithLineFeedOrIsEmpty(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size == 0) {
    return true;
  }
  char last = '\n';
  ssize_t n = 0;
  do {
    n = pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  return n != 1 || last == '\n';
}

// Appends one record with a single write(2) on the O_APPEND descriptor, so
// that it lands whole or not at all. A short write means the filesystem is
// full: the part that landed is cut off again, back to where the record
// began, so long as it is still the file's end (the companion application
// may have emptied the file meanwhile, and truncating then would fill it
// with zero bytes). Should that cut fail, the file ends mid-line and the next
// report starts with a line feed. Returns 0, an errno, or -1 when the write
// wrote nothing and said nothing.
int appendRecord(int fd, const std::string& record) {
  ssize_t n = 0;
  do {
    n = write(fd, record.data(), record.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return errno;
  }
  if (static_cast<size_t>(n) == record.size()) {
    return 0;
  }
  if (n == 0) {
    return -1;
  }
  const off_t end = lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (end >= n && fstat(fd, &st) == 0 && st.st_size == end) {
    [[maybe_unused]] const int cut = ftruncate(fd, end - n);
  }
  return ENOSPC;
}

}  // namespace

void BrindleVaultFinderSync::notifyMainAppOfPinningErrors(const std::vector<std::string>& errors,
                                                          const std::string& pinning) {
  if (errors.empty()) {
    return;
  }
  const std::optional<std::string> container =
      services_.container->containerPathForGroup(kAppGroupIdentifier);
  if (!container) {
    BV_LOG_DEFAULT(log(), "⚠️ Unable to access shared container for pinning errors");
    return;
  }
  const std::string path = *container + "/" + kPinningErrorFile;
  const FileURL fileURL = FileURL::fileURLWithPath(path);

  const std::string header = "Error setting to " + pinning + ": ";

  // A path the system cannot take at all is the case of a stream that cannot
  // even be made.
  if (path.size() >= PATH_MAX) {
    BV_LOG_DEFAULT(
        log(),
        "⚠️ Unable to create stream at %@ for pinning errors (resource unreachable): "
        "%{public}@",
        fileURL.absoluteString(), std::strerror(ENAMETOOLONG));
    return;
  }
  // Appended to, and nothing before this call's own records is ever cut;
  // created when missing, readable by the user only, as the container is.
  // Opened for reading too, to look at the last byte. Reports run on the main
  // queue, so they never overlap within this process; the companion
  // application only reads the file, or empties it.
  const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    BV_LOG_DEFAULT(log(), "⚠️ Failed opening pinning error stream: %{public}@",
                   std::strerror(error));
    return;
  }
  // A cut last line is ended first, in the same write as the first record.
  std::string record = endsWithLineFeedOrIsEmpty(fd) ? "" : "\n";
  for (const std::string& entry : errors) {
    record += header;
    record += entryAsWritten(entry);
    record += '\n';
    if (const int error = appendRecord(fd, record); error != 0) {
      BV_LOG_DEFAULT(log(), "⚠️ Failed appending pinning error file: %{public}@",
                     error > 0 ? std::strerror(error) : "unknown error");
      break;
    }
    record.clear();
  }
  close(fd);
  services_.notifications->postNotification({kPinningErrorNotification, ""},
                                            /*deliverImmediately=*/true);
}

}  // namespace bv
