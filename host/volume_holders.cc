/*
 * Walks the numeric folders of a /proc tree and tests each process against one mount, then formats
 * the findings for a terminal. Each process is checked for its working directory, root directory,
 * open descriptors and mappings in that order, and the first hit is the one reported. Entries that
 * cannot be read yield empty strings or no lines, so a process that exits during the walk drops
 * out without an error.
 */
#include "host/volume_holders.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/terminal_text.h"

namespace bv::host {
namespace {

// readlink adds no terminating null, so the string is built from the returned length. Failure
// gives an empty string.
std::string readLink(const std::string& path) {
  char target[4096];
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

bool isOnMount(const std::string& path, const std::string& mountPoint) {
  // The character after the prefix must be a slash, so that "/mnt/ab" does not count as lying on
  // "/mnt/a". The root is an exception, since its own name already ends in the slash.
  return path == mountPoint ||
         (path.starts_with(mountPoint) && (mountPoint == "/" || path[mountPoint.size()] == '/'));
}

// The fdinfo's mount id of descriptor `fd` of a process, or -1.
int fdMountId(const std::string& processDir, const std::string& fd) {
  std::ifstream info(processDir + "/fdinfo/" + fd);
  for (std::string line; std::getline(info, line);) {
    if (line.starts_with("mnt_id:")) {
      // Skips the 7 characters of "mnt_id:"; atoi passes over the whitespace that follows.
      return std::atoi(line.c_str() + 7);
    }
  }
  return -1;
}

// What of the process in `dir` holds the mount; empty for nothing.
std::string holdOf(const std::string& dir, const MountEntry& mount) {
  if (isOnMount(readLink(dir + "/cwd"), mount.mountPoint)) {
    return "working directory " + readLink(dir + "/cwd");
  }
  const std::string root = readLink(dir + "/root");
  // A process that is not in a chroot has "/" here, so without this test nearly all of them would
  // count as holders of a volume mounted at "/".
  if (root != "/" && isOnMount(root, mount.mountPoint)) {
    return "root directory " + root;
  }
  if (DIR* fds = opendir((dir + "/fd").c_str())) {
    std::string found;
    while (const dirent* entry = readdir(fds)) {
      const std::string fd = entry->d_name;
      if (fd.empty() || fd.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      const int mountId = fdMountId(dir, fd);
      const std::string target = readLink(dir + "/fd/" + fd);
      // The path decides only when fdinfo gave no id; a known id that differs rules the descriptor
      // out, whatever its path looks like.
      if (mountId == mount.mountId || (mountId < 0 && isOnMount(target, mount.mountPoint))) {
        found = "open file " + target;
        break;
      }
    }
    closedir(fds);
    if (!found.empty()) {
      return found;
    }
  }
  // Mappings: "start-end perms offset MAJOR:MINOR inode path".
  std::ifstream maps(dir + "/maps");
  char device[32];
  // Written the way the maps file writes it, in hexadecimal with at least two digits: device 8, 17
  // becomes "08:11".
  std::snprintf(device, sizeof device, "%02x:%02x", mount.devMajor, mount.devMinor);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode;
    // Takes the rest of the line, because a path may contain spaces.
    std::getline(fields >> std::ws, path);
    // Inode 0 marks a mapping with no file behind it.
    if (dev == device && inode != "0") {
      return "mapped file " + path;
    }
  }
  return "";
}

}  // namespace

std::vector<VolumeHolder> volumeHolders(const MountEntry& mount, const std::string& procRoot) {
  std::vector<VolumeHolder> holders;
  DIR* dir = opendir(procRoot.c_str());
  if (dir == nullptr) {
    return holders;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string processDir = procRoot + "/" + name;
    std::string what = holdOf(processDir, mount);
    if (what.empty()) {
      continue;
    }
    // The program's file name: a process may name its main thread
    // otherwise (bv-finderd's is "main").
    std::string command = readLink(processDir + "/exe");
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel adds this suffix to the link once the program's file has been removed, as after
    // an upgrade.
    if (command.ends_with(kDeleted)) {
      command.resize(command.size() - kDeleted.size());
    }
    command = command.substr(command.rfind('/') + 1);
    // The exe link is empty for kernel threads and unreadable for many processes of other users;
    // comm is the fallback.
    if (command.empty()) {
      std::getline(std::ifstream(processDir + "/comm"), command);
    }
    holders.push_back({static_cast<pid_t>(std::stol(name)), command, std::move(what)});
  }
  closedir(dir);
  // readdir promises no order.
  std::sort(holders.begin(), holders.end(),
            [](const VolumeHolder& a, const VolumeHolder& b) { return a.pid < b.pid; });
  return holders;
}

std::string describeHolders(const std::vector<VolumeHolder>& holders) {
  std::string text;
  for (const VolumeHolder& holder : holders) {
    text += "  " + std::to_string(holder.pid) + " (" + terminalSafe(holder.command) +
            "): " + terminalSafe(holder.what) + "\n";
  }
  return text;
}

}  // namespace bv::host
