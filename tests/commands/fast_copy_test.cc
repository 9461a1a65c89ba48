/*
 * Invokes the extension's Fast Copy and Fast Move actions and checks the URL that is opened, the
 * path file that URL names, and what a failure logs, shows and leaves on disk. DesktopSession
 * points the process's XDG variables at a temporary directory, so that xdg-open finds a shell
 * script as the handler; the script appends its argument to a file, which opened() reads back. A
 * session has to exist before the action is invoked, because the container's location and the
 * handler lookup both follow those variables. The table-driven test at the end uses the fixture's
 * own opener and fixed container paths instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/extension_fixture.h"
#include "tests/support/temp_dir.h"

namespace bv {
namespace {

using testing::ExtensionEnvironment;
using testing::TempDir;

// Turns "%C3%A9" into the two bytes C3 A9, which are "é" in UTF-8. A '+' stays a '+', since this
// is not form decoding.
std::string percentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the '%': in "%41" the test is 0 + 2 < 3 and holds,
    // while a cut-off "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A desktop session in a temporary directory, with a handler registered for
// the hand-off scheme that records every URL it is given (or, unregistered,
// the handler's files without the registration).
class DesktopSession {
 public:
  explicit DesktopSession(bool registered = true) {
    const std::string data = tmp_.dir("data");
    tmp_.dir("data/applications");
    tmp_.dir("config");
    recorded_ = tmp_ / "opened";
    const std::string handler =
        tmp_.file("handler.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + recorded_ + "'\n");
    chmod(handler.c_str(), 0755);
    if (registered) {
      tmp_.file("data/applications/bv-companion.desktop",
                "[Desktop Entry]\nType=Application\nName=Companion\nExec=" + handler +
                    " %u\nMimeType=x-scheme-handler/brindlevaultfastcopy;\nNoDisplay=true\n");
      tmp_.file("config/mimeapps.list",
                "[Default Applications]\nx-scheme-handler/brindlevaultfastcopy=bv-companion."
                "desktop\n");
    }
    // Only the session's own directories: the system's hold no handler for
    // the scheme either, unless the companion application is installed.
    save("XDG_DATA_DIRS", tmp_ / "none");
    save("XDG_CONFIG_DIRS", tmp_ / "none");
    save("XDG_DATA_HOME", data);
    save("XDG_CONFIG_HOME", tmp_ / "config");
    save("DISPLAY", ":99");  // xdg-open only consults scheme handlers in a session
    // No desktop of its own, so that xdg-open runs the handler itself (and
    // waits for it) instead of handing it to a desktop's opener.
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "WAYLAND_DISPLAY", "BROWSER"}) {
      unset(name);
    }
  }
  // Puts the variables back in the order they were saved. That works because no name is saved
  // twice: a second entry would hold the session's own value and would be restored last.
  ~DesktopSession() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // One entry per line, so a raw line feed inside a URL would show up as an extra entry.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::readFile(recorded_));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  std::string containerPath() const { return tmp_ / "data/group.kesto.brindlevaultfastcopy"; }
  const TempDir& tmp() const { return tmp_; }

 private:
  void unset(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied into a string first, because the pointer from getenv may not survive
    // a change to the environment.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    unsetenv(name.c_str());
  }
  void save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

  TempDir tmp_;
  std::string recorded_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Copies four paths, then moves the first alone, so the two URLs and path files can be told apart
// by verb, name and content.
TEST(FastCopy, HandsTheSelectionToTheCompanionThroughXdgOpen) {
  DesktopSession session;
  ExtensionEnvironment env;
  env.container = std::make_shared<XdgSharedContainer>();
  auto opener = std::make_shared<XdgOpenURLOpener>();
  ExtensionServices services = env.services();
  services.urlOpener = opener;
  auto extension = env.create(services);

  // Blanks, a line feed, non-ASCII text and query separators, unchanged.
  const std::vector<std::string> paths = {"/vault/a b.txt", "/vault/line\nfeed", "/vault/été/ü",
                                          "/elsewhere/q&a=1+1#x%"};
  std::vector<FileURL> selection;
  for (const std::string& p : paths) {
    selection.push_back(FileURL::fileURLWithPath(p));
  }
  env.host->setSelection(selection);
  ASSERT_TRUE(env.host->invoke("fastCopyToBrindleVault:"));
  env.host->setSelection(std::vector<FileURL>{selection[0]});
  ASSERT_TRUE(env.host->invoke("fastMoveToBrindleVault:"));

  const std::vector<std::string> opened = session.opened();
  ASSERT_EQ(opened.size(), 2u);
  const std::regex shape(
      R"(brindlevaultfastcopy://(copy|move)\?pathfile=([A-Za-z0-9/%._~:@!$'()*,;-]+))");
  std::vector<std::string> files;
  for (size_t i = 0; i < opened.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(opened[i], match, shape)) << opened[i];
    EXPECT_EQ(match[1], i == 0 ? "copy" : "move");
    files.push_back(percentDecode(match[2]));
  }
  // The name must carry a version 4 UUID in upper case: the third group starts with 4 and the
  // fourth with 8, 9, A or B.
  const std::regex name(
      session.containerPath() +
      R"(/brindlevault_paths_[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\.txt)");
  for (const std::string& file : files) {
    EXPECT_TRUE(std::regex_match(file, name)) << file;
  }
  EXPECT_NE(files[0], files[1]);
  // A zero byte ends each path, the last one included, which keeps the path with a line feed in it
  // a single entry.
  std::string expected;
  for (const std::string& p : paths) {
    expected += p;
    expected += '\0';
  }
  EXPECT_EQ(testing::readFile(files[0]), expected);
  // The byte is built with a count because a "\0" literal would be appended as an empty C string.
  // "/vault/a b.txt" thus gives 15 bytes.
  EXPECT_EQ(testing::readFile(files[1]), paths[0] + std::string(1, '\0'));
  struct stat st {};
  ASSERT_EQ(stat(session.containerPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(
      env.sink->contains("Successfully requested main app to open custom URL via NSWorkspace."));
}

// The opener has to notice the missing handler before it starts its program, and the action then
// has to delete the path file and raise a notice.
TEST(FastCopy, WithNoApplicationForTheSchemeNothingRunsAndTheUserIsTold) {
  DesktopSession session(/*registered=*/false);
  ExtensionEnvironment env;
  env.container = std::make_shared<XdgSharedContainer>();
  // In xdg-open's place: a program that records that it ran.
  const std::string ran = session.tmp() / "xdg-open-ran";
  const std::string program =
      session.tmp().file("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + ran + "'\n");
  chmod(program.c_str(), 0755);
  ExtensionServices services = env.services();
  services.urlOpener = std::make_shared<XdgOpenURLOpener>(program);
  auto extension = env.create(services);
  env.host->setSelection(std::vector<FileURL>{FileURL::fileURLWithPath("/vault/a.txt")});
  ASSERT_TRUE(env.host->invoke("fastCopyToBrindleVault:"));
  EXPECT_FALSE(std::filesystem::exists(ran)) << "xdg-open never ran (it would open a browser)";
  // is_empty throws on a missing directory, so this also shows that the container was created.
  EXPECT_TRUE(std::filesystem::is_empty(session.containerPath())) << "the path file is removed";
  EXPECT_TRUE(env.sink->contains("Error opening custom URL via NSWorkspace."));
  const auto shown = env.desktop->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].notice.summary, "Fast Copy needs the Brindle Vault application");
}

TEST(FastCopy, FailuresAreLoggedAndLeaveWhatTheySay) {
  TempDir tmp;
  struct Case {
    const char* name;
    bool select;
    // nullopt stands for a container that cannot be found; a path that does not exist makes the
    // write fail instead.
    std::optional<std::string> container;
    bool refuse;
    std::string message;
    size_t filesLeft;
    // Counts attempts: the refused open is recorded as well, hence 1 in the last row.
    size_t opens;
  };
  const std::string good = tmp.dir("good");
  const std::string refusing = tmp.dir("refusing");
  const Case cases[] = {
      {"no selection", false, good, false,
       "Action: 'Fast Copy' triggered but no items were selected.", 0, 0},
      {"no container", true, std::nullopt, false,
       "Error: Could not access shared container. Check app group entitlements.", 0, 0},
      {"write fails", true, tmp / "missing-dir", false, "Error writing paths to temp file ", 0, 0},
      {"open refused", true, refusing, true, "Error opening custom URL via NSWorkspace.", 0, 1},
  };
  for (const Case& c : cases) {
    ExtensionEnvironment env;
    env.container = std::make_shared<FixedSharedContainer>(c.container);
    env.opener->setRefuse(c.refuse);
    auto extension = env.create();
    env.host->setSelection(
        c.select ? std::optional<std::vector<FileURL>>({FileURL::fileURLWithPath("/vault/x")})
                 : std::nullopt);
    // Drops what creation logged, so a match below comes from the action.
    env.sink->clear();
    extension->fastCopyToBrindleVault(nullptr);
    EXPECT_TRUE(env.sink->contains(c.message)) << c.name;
    EXPECT_EQ(env.opener->urls().size(), c.opens) << c.name;
    if (c.container && std::filesystem::exists(*c.container)) {
      size_t files = 0;
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(*c.container)) {
        ++files;
      }
      EXPECT_EQ(files, c.filesLeft) << c.name;
    }
  }
}

}  // namespace
}  // namespace bv
