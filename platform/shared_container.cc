/*
 * Turns a group name into a per-user data directory, creating it on demand. containerPathForGroup
 * vets the name, picks a base from the environment and has makeDirectories build the path, parents
 * first. A failure at any of these steps yields nullopt.
 */
#include "platform/shared_container.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace bv {

bool makeDirectories(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode);
  }
  const size_t slash = path.rfind('/');
  // Missing parents get 0755 whatever `mode` is. For "/a/b" this recurses on "/a", whose slash at
  // index 0 ends the recursion.
  if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash), 0755)) {
    return false;
  }
  // EEXIST means someone else made the path since the first stat; the final stat still rejects a
  // non-directory.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return false;
  }
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

XdgSharedContainer::XdgSharedContainer(Getenv getenv)
    : getenv_(getenv ? std::move(getenv)
                     : Getenv([](const char* name) { return std::getenv(name); })) {}

std::optional<std::string> XdgSharedContainer::containerPathForGroup(
    const std::string& groupIdentifier) {
  // A group identifier is a name, never a path.
  if (groupIdentifier.empty() || groupIdentifier.find('/') != std::string::npos ||
      groupIdentifier == "." || groupIdentifier == "..") {
    return std::nullopt;
  }
  std::string base;
  // A relative value counts as unset and falls through to HOME.
  if (const char* data = getenv_("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    base = data;
  } else if (const char* home = getenv_("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.local/share";
  } else {
    return std::nullopt;
  }
  while (base.size() > 1 && base.back() == '/') {
    base.pop_back();
  }
  const std::string path = base + "/" + groupIdentifier;
  if (!makeDirectories(path, 0700)) {
    return std::nullopt;
  }
  return path;
}

}  // namespace bv
