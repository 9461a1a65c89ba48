/*
 * Checks which applications are found for a URL scheme from desktop files and mimeapps.list. Each
 * case in the table writes its files into a new temporary directory, points the lookup's
 * environment there, and compares the handler ids returned with the expected list.
 */
#include "platform/xdg_scheme_handlers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/temp_dir.h"

namespace bv {
namespace {

using testing::TempDir;

constexpr char kType[] = "x-scheme-handler/brindlevaultfastcopy";

// The extra text comes last, still inside the [Desktop Entry] group, so a case can also append
// "Hidden=true" to the finished string.
std::string desktopFile(const std::string& mimeTypes, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=Companion\nExec=companion %u\nMimeType=" +
         mimeTypes + "\n" + extra;
}

TEST(SchemeHandlerLookup, FollowsTheAssociationsAndTheDesktopFiles) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // relative to the temporary directory
    std::vector<std::string> handlers;
  };
  const std::string declares = desktopFile(std::string(kType) + ";");
  const std::string plain = desktopFile("text/plain;");
  // The first path component picks the search directory: config and data are the user's, sys the
  // system's. An id is the path below applications with slashes turned into dashes, so
  // kesto/companion.desktop becomes kesto-companion.desktop.
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"a .desktop file that declares the type",
       {{"data/applications/companion.desktop", declares}},
       {"companion.desktop"}},
      {"one in a system data directory, below a subdirectory",
       {{"sys/applications/kesto/companion.desktop", declares}},
       {"kesto-companion.desktop"}},
      {"a default whose .desktop file is gone counts for none",
       {{"config/mimeapps.list",
         "[Default Applications]\n" + std::string(kType) + "=gone.desktop\n"}},
       {}},
      {"a default that names an application which does not declare it",
       {{"config/mimeapps.list",
         "[Default Applications]\n" + std::string(kType) + "=other.desktop\n"},
        {"data/applications/other.desktop", plain}},
       {"other.desktop"}},
      {"a hidden .desktop file counts for none",
       {{"data/applications/companion.desktop", declares + "Hidden=true\n"}},
       {}},
      {"the user's own file of an id hides the system's",
       {{"data/applications/companion.desktop", plain + "Hidden=true\n"},
        {"sys/applications/companion.desktop", declares}},
       {}},
      {"removed by the user",
       {{"config/mimeapps.list",
         "[Removed Associations]\n" + std::string(kType) + "=companion.desktop;\n"},
        {"sys/applications/companion.desktop", declares}},
       {}},
      {"another type only",
       {{"data/applications/companion.desktop", desktopFile("x-scheme-handler/https;")}},
       {}},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so files of one case cannot answer the next.
    TempDir tmp;
    for (const auto& [path, content] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(tmp / path).parent_path());
      tmp.file(path, content);
    }
    // All five variables point below the temporary directory, which keeps the machine's own
    // associations out of the result. No case puts files in etc.
    const std::map<std::string, std::string> env = {
        {"HOME", tmp / "home"},           {"XDG_CONFIG_HOME", tmp / "config"},
        {"XDG_CONFIG_DIRS", tmp / "etc"}, {"XDG_DATA_HOME", tmp / "data"},
        {"XDG_DATA_DIRS", tmp / "sys"},
    };
    SchemeHandlerLookup lookup;
    // The returned pointers point into env, so env must outlive the lookup. Names not in the map
    // give null, as for an unset variable.
    lookup.getenv = [&env](const char* name) -> const char* {
      const auto found = env.find(name);
      return found == env.end() ? nullptr : found->second.c_str();
    };
    // Compares whole lists, so an extra handler or a different order fails too.
    EXPECT_EQ(lookup.handlersForScheme("brindlevaultfastcopy"), c.handlers) << c.what;
  }
}

}  // namespace
}  // namespace bv
