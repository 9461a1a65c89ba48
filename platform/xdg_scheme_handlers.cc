/*
 * Finds the installed applications that can open a URL scheme, using only environment variables
 * and the files they lead to. handlersForScheme turns the environment into search directories,
 * indexes the .desktop files there, and then reads the association lists. The index has to be
 * complete first, because an id named by a list is accepted only if the index holds a usable file
 * for it. Files that declare the type themselves are noted during the scan and added last, behind
 * the lists' choices.
 */
#include "platform/xdg_scheme_handlers.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace bv {
namespace {

// Empty parts are dropped, so "a;;b;" gives {a, b}, and an unset variable gives an empty list that
// lets the caller fall back to its defaults.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    if (!part.empty()) {
      parts.push_back(part);
    }
  }
  return parts;
}

// Carriage returns count as blanks, so a file with CRLF line ends reads the same as one with LF.
std::string trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) {
    return "";
  }
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// One group of a key file: key -> value, for the keys of `wanted` groups.
using Groups = std::map<std::string, std::map<std::string, std::string>>;

// A file that cannot be opened gives an empty result, the same as one without wanted groups. A
// group appears only once it has a key=value line, so a bare header leaves no entry.
Groups readKeyFile(const std::filesystem::path& path, const std::set<std::string>& wanted) {
  Groups groups;
  std::ifstream in(path);
  std::string line;
  std::string group;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') {
      continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      group = line.substr(1, line.size() - 2);
      continue;
    }
    if (!wanted.contains(group)) {
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    // emplace keeps the first value when a key is repeated within a group, even if the group is
    // opened twice.
    groups[group].emplace(trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
  }
  return groups;
}

}  // namespace

std::vector<std::string> SchemeHandlerLookup::handlersForScheme(const std::string& scheme) const {
  // Unset and empty variables both come back as "", so the defaults below apply to either.
  auto env = [this](const char* name) -> std::string {
    const char* value = getenv ? getenv(name) : std::getenv(name);
    return value != nullptr ? value : "";
  };
  const std::string type = "x-scheme-handler/" + scheme;
  const std::string home = env("HOME");
  std::string configHome = env("XDG_CONFIG_HOME");
  // Without HOME as well, the path stays empty and the directory is left out further down, rather
  // than becoming "/.config".
  if (configHome.empty() && !home.empty()) {
    configHome = home + "/.config";
  }
  std::string dataHome = env("XDG_DATA_HOME");
  if (dataHome.empty() && !home.empty()) {
    dataHome = home + "/.local/share";
  }
  std::vector<std::string> configDirs = split(env("XDG_CONFIG_DIRS"), ':');
  if (configDirs.empty()) {
    configDirs = {"/etc/xdg"};
  }
  std::vector<std::string> dataDirs = split(env("XDG_DATA_DIRS"), ':');
  if (dataDirs.empty()) {
    dataDirs = {"/usr/local/share", "/usr/share"};
  }
  std::vector<std::string> applicationDirs;
  if (!dataHome.empty()) {
    applicationDirs.push_back(dataHome + "/applications");
  }
  for (const std::string& dir : dataDirs) {
    applicationDirs.push_back(dir + "/applications");
  }

  // The .desktop files by id ("sub/a.desktop" is "sub-a.desktop"); the
  // first directory that has an id hides the others' file of that id.
  std::map<std::string, std::filesystem::path> desktopFiles;
  std::vector<std::string> declaring;  // ids whose MimeType lists the type
  for (const std::string& dir : applicationDirs) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(
        dir, std::filesystem::directory_options::skip_permission_denied, error);
    // A directory that is missing or cannot be opened sets the error at construction and is passed
    // over; the scan goes on with the next one.
    for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      const std::filesystem::path& path = it->path();
      if (path.extension() != ".desktop" || !it->is_regular_file(error)) {
        continue;
      }
      std::string id = std::filesystem::relative(path, dir, error).string();
      std::replace(id.begin(), id.end(), '/', '-');
      // The id is claimed before the file is read, so a hidden file in the user's directory also
      // blocks a visible one of the same id in /usr/share.
      if (!desktopFiles.emplace(id, path).second) {
        continue;
      }
      const Groups groups = readKeyFile(path, {"Desktop Entry"});
      const auto entry = groups.find("Desktop Entry");
      // A file with no readable "Desktop Entry" keys is treated like a hidden one.
      if (entry == groups.end() ||
          (entry->second.contains("Hidden") && entry->second.at("Hidden") == "true")) {
        desktopFiles[id].clear();  // hidden: it and the later ones of its id count for none
        continue;
      }
      const auto mimeTypes = entry->second.find("MimeType");
      if (mimeTypes != entry->second.end()) {
        const std::vector<std::string> types = split(mimeTypes->second, ';');
        if (std::find(types.begin(), types.end(), type) != types.end()) {
          declaring.push_back(id);
        }
      }
    }
  }
  // An empty path marks an id that is claimed but unusable, so being in the map is not enough.
  auto installed = [&desktopFiles](const std::string& id) {
    const auto found = desktopFiles.find(id);
    return found != desktopFiles.end() && !found->second.empty();
  };

  // The association files, most important first.
  std::vector<std::string> desktops = split(env("XDG_CURRENT_DESKTOP"), ':');
  std::vector<std::filesystem::path> lists;
  auto addConfig = [&](const std::string& dir) {
    for (const std::string& desktop : desktops) {
      std::string lower = desktop;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // For example, "GNOME" in XDG_CURRENT_DESKTOP looks for "gnome-mimeapps.list" ahead of the
      // plain "mimeapps.list" in the same directory.
      lists.push_back(dir + "/" + lower + "-mimeapps.list");
    }
    lists.push_back(dir + "/mimeapps.list");
  };
  if (!configHome.empty()) {
    addConfig(configHome);
  }
  for (const std::string& dir : configDirs) {
    addConfig(dir);
  }
  for (const std::string& dir : applicationDirs) {
    addConfig(dir);
  }

  std::vector<std::string> handlers;
  std::set<std::string> removed;
  // The first mention of an id fixes its rank; later ones are ignored.
  auto add = [&](const std::string& id) {
    if (installed(id) && !removed.contains(id) &&
        std::find(handlers.begin(), handlers.end(), id) == handlers.end()) {
      handlers.push_back(id);
    }
  };
  for (const std::filesystem::path& list : lists) {
    const Groups groups =
        readKeyFile(list, {"Default Applications", "Added Associations", "Removed Associations"});
    for (const char* group : {"Default Applications", "Added Associations"}) {
      const auto g = groups.find(group);
      if (g == groups.end()) {
        continue;
      }
      if (const auto ids = g->second.find(type); ids != g->second.end()) {
        for (const std::string& id : split(ids->second, ';')) {
          add(id);
        }
      }
    }
    // Removals are recorded after this file's own additions, so they bind only later files and the
    // declaring ids. An id already in handlers stays there.
    if (const auto g = groups.find("Removed Associations"); g != groups.end()) {
      if (const auto ids = g->second.find(type); ids != g->second.end()) {
        for (const std::string& id : split(ids->second, ';')) {
          removed.insert(id);
        }
      }
    }
  }
  for (const std::string& id : declaring) {
    add(id);
  }
  return handlers;
}

}  // namespace bv
