/*
 * Checks how pinning failures are passed to the companion application: one line per failure is
 * appended to a file in the shared container, then a notification without details announces it.
 * The tests call the reporting method directly with prepared entries and compare the file byte for
 * byte. They cover delivery over a real session bus, an unusable container, a full disk, a
 * previously cut line and entries containing line breaks. The last test checks where the shared
 * container is placed and that it is private.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/session_bus_notification_center.h"
#include "tests/support/extension_fixture.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using testing::ExtensionEnvironment;
using testing::TempDir;

TEST(PinningErrorReport, AppendsLinesAndAnnouncesThemOnTheSessionBus) {
  // A bus of its own keeps the test apart from the user's session and from other listeners there.
  testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  TempDir tmp;
  const std::string container = tmp.dir("group");
  ExtensionEnvironment env;
  env.container = std::make_shared<FixedSharedContainer>(container);
  std::string error;
  auto extensionCenter =
      SessionBusNotificationCenter::connect(env.dispatch->mainQueuePtr(), &error);
  ASSERT_NE(extensionCenter, nullptr) << error;
  ExtensionServices services = env.services();
  services.notifications = extensionCenter;
  auto extension = env.create(services);

  // The companion application's side: another connection, listening.
  Dispatcher companionDispatch;
  auto companion = SessionBusNotificationCenter::connect(companionDispatch.mainQueuePtr(), &error);
  ASSERT_NE(companion, nullptr) << error;
  int received = 0;
  int observer = 0;
  companion->addObserver(&observer, "kesto.BrindleVault.pinning.error", [&](const Notification& n) {
    ++received;
    EXPECT_EQ(n.object, "");
  });
  // Drains the companion's queue by hand, since nothing else in the test runs it. The result is
  // true for more than n notifications too; surplus ones are caught by the exact count at the end.
  auto waitForReceived = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received < n && std::chrono::steady_clock::now() < deadline) {
      companionDispatch.mainQueue().drain();
      std::this_thread::sleep_for(1ms);
    }
    return received >= n;
  };

  extension->notifyMainAppOfPinningErrors({"report.pdf: File does not exist"}, "pinned");
  EXPECT_EQ(testing::readFile(container + "/pinning_errors"),
            "Error setting to pinned: report.pdf: File does not exist\n");
  ASSERT_TRUE(waitForReceived(1));

  // Two entries in one call add two lines after the existing one but are announced once, which
  // takes the count from 1 to 2.
  extension->notifyMainAppOfPinningErrors(
      {"a: Failed to set extended attribute", "two\nlines: File does not exist"}, "parent pinned");
  EXPECT_EQ(testing::readFile(container + "/pinning_errors"),
            "Error setting to pinned: report.pdf: File does not exist\n"
            "Error setting to parent pinned: a: Failed to set extended attribute\n"
            "Error setting to parent pinned: //two\\nlines: File does not exist\n");
  ASSERT_TRUE(waitForReceived(2));

  extension->notifyMainAppOfPinningErrors({}, "pinned");  // nothing at all
  // An absent notification cannot be waited for, so a short pause gives a stray one time to arrive
  // before the final drain.
  std::this_thread::sleep_for(50ms);
  companionDispatch.mainQueue().drain();
  EXPECT_EQ(received, 2);
  companion->removeObserver(&observer);
}

// If nothing could be written there is nothing for the companion to read, so the failure is only
// logged.
TEST(PinningErrorReport, FailuresAreLoggedAndNotAnnounced) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::optional<std::string> container;
    std::string message;
  };
  const std::string blocked = tmp.dir("blocked");
  tmp.dir("blocked/pinning_errors");  // a directory where the file should be
  const Case cases[] = {
      {"no container", std::nullopt, "⚠️ Unable to access shared container for pinning errors"},
      {"file cannot be opened", blocked,
       "⚠️ Failed opening pinning error stream: Is a directory"},
  };
  for (const Case& c : cases) {
    ExtensionEnvironment env;
    env.container = std::make_shared<FixedSharedContainer>(c.container);
    auto extension = env.create();
    int notified = 0;
    env.notifications->addObserver(&notified, "kesto.BrindleVault.pinning.error",
                                   [&](const Notification&) { ++notified; });
    env.sink->clear();
    extension->notifyMainAppOfPinningErrors({"x: y"}, "pinned");
    // Runs the queued work first, so that a notification posted by mistake would already be
    // counted.
    env.settle();
    EXPECT_EQ(env.sink->messages(), std::vector<std::string>{c.message}) << c.name;
    EXPECT_EQ(notified, 0) << c.name;
    env.notifications->removeObserver(&notified);
  }
}

// getline drops the line feed and also returns an unfinished last line: "a\nb" and "a\nb\n" both
// give two entries. Callers that care about the final line feed have to check it separately.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(PinningErrorReport, AFullContainerKeepsWholeRecordsOnly) {
  BV_REQUIRE_ROOT();
  testing::TmpfsMount volume("bv-container", "size=64k");
  ASSERT_TRUE(volume.ok());
  const std::string container = volume.path();
  const std::string file = container + "/pinning_errors";
  ExtensionEnvironment env;
  env.container = std::make_shared<FixedSharedContainer>(container);
  auto extension = env.create();
  // Written before the filler so that the error file already owns a page. The rest of that page
  // stays writable when the volume is otherwise full.
  extension->notifyMainAppOfPinningErrors({"first: File does not exist"}, "pinned");

  // Everything but the rest of the error file's own page goes to a filler.
  const std::string filler = container + "/filler";
  {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // Goes on after short writes and stops when write() returns zero or an error, which is when
    // the volume has no page left.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  std::vector<std::string> errors;
  // These records need 54,890 bytes in all. With 4096-byte pages the first record takes 52 and
  // leaves 4044 in the file's page, so some fit and most do not.
  for (int i = 0; i < 1000; ++i) {
    errors.push_back("item-" + std::to_string(i) + ": File does not exist");
  }
  env.sink->clear();
  extension->notifyMainAppOfPinningErrors(errors, "pinned");
  EXPECT_TRUE(
      env.sink->contains("⚠️ Failed appending pinning error file: No space left on device"));

  const std::string full = testing::readFile(file);
  ASSERT_FALSE(full.empty());
  // A record cut off by the full disk would leave the file without a final line feed.
  EXPECT_EQ(full.back(), '\n');
  const std::vector<std::string> lines = linesOf(full);
  ASSERT_GT(lines.size(), 1u);
  // 1001 lines would be the first record and all 1000 others, meaning that the disk had not run
  // out.
  ASSERT_LT(lines.size(), 1001u);
  EXPECT_EQ(lines[0], "Error setting to pinned: first: File does not exist");
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "Error setting to pinned: " + errors[i - 1]);
  }

  // With room again, the next record follows on a line of its own.
  ASSERT_EQ(unlink(filler.c_str()), 0);
  extension->notifyMainAppOfPinningErrors({"after: File does not exist"}, "unpinned");
  EXPECT_EQ(testing::readFile(file),
            full + "Error setting to unpinned: after: File does not exist\n");
}

// A line feed is added first only if the file ends in the middle of a line. After "Erro" the
// fragment is kept and closed, while an empty file or one ending in a line feed gets the record
// alone, with no blank line.
TEST(PinningErrorReport, ARecordAfterACutLineStartsOnALineOfItsOwn) {
  const std::string record = "Error setting to pinned: b: File does not exist\n";
  struct Case {
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"", record},
      {"Error setting to pinned: a: x\n", "Error setting to pinned: a: x\n" + record},
      {"Error setting to pinned: a: x\nErro", "Error setting to pinned: a: x\nErro\n" + record},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string container = tmp.dir("group");
    tmp.file("group/pinning_errors", c.before);
    ExtensionEnvironment env;
    env.container = std::make_shared<FixedSharedContainer>(container);
    auto extension = env.create();
    extension->notifyMainAppOfPinningErrors({"b: File does not exist"}, "pinned");
    EXPECT_EQ(testing::readFile(container + "/pinning_errors"), c.after) << c.before;
  }
}

// An entry is rewritten only if it contains a carriage return or line feed. It then gets a leading
// "//" and its backslashes are doubled, so that an escaped break differs from a backslash and an n
// that were in the name. Since a file name cannot contain a slash, the marker cannot be mistaken
// for an ordinary entry; even the root's "/: x" has only one.
TEST(PinningErrorReport, EveryEntryStaysOnOneLine) {
  struct Case {
    std::string entry;
    std::string written;
  };
  const Case cases[] = {
      // Ordinary names, byte for byte, escape characters and all.
      {"a b.txt: File does not exist", "a b.txt: File does not exist"},
      {"back\\slash\\n: x", "back\\slash\\n: x"},
      {"%0A \t\xff: x", "%0A \t\xff: x"},
      {"/: x", "/: x"},
      // A line break inside: marked, broken lines and backslashes escaped.
      {"two\nlines: x", "//two\\nlines: x"},
      {"cr\r\n: x", "//cr\\r\\n: x"},
      {"back\\slash\n: x", "//back\\\\slash\\n: x"},
      {"evil\nError setting to pinned: forged: File does not exist",
       "//evil\\nError setting to pinned: forged: File does not exist"},
  };
  TempDir tmp;
  const std::string container = tmp.dir("group");
  ExtensionEnvironment env;
  env.container = std::make_shared<FixedSharedContainer>(container);
  auto extension = env.create();
  std::vector<std::string> entries;
  std::string expected;
  for (const Case& c : cases) {
    entries.push_back(c.entry);
    expected += "Error setting to pinned: " + c.written + "\n";
  }
  extension->notifyMainAppOfPinningErrors(entries, "pinned");
  const std::string text = testing::readFile(container + "/pinning_errors");
  EXPECT_EQ(text, expected);
  // One line per entry shows that the forged text in the last row did not become a record of its
  // own.
  EXPECT_EQ(linesOf(text).size(), std::size(cases));
}

// An absolute XDG_DATA_HOME wins; if it is missing or relative, the path falls back to
// .local/share under HOME, and without either there is no container.
TEST(SharedContainer, FollowsTheXdgDirectoriesAndIsPrivate) {
  TempDir tmp;
  struct Case {
    const char* dataHome;
    const char* home;
    std::optional<std::string> expected;
  };
  const std::string data = tmp / "data";
  const std::string home = tmp / "home";
  const Case cases[] = {
      {data.c_str(), home.c_str(), data + "/group.x"},
      {nullptr, home.c_str(), home + "/.local/share/group.x"},
      {"relative/ignored", home.c_str(), home + "/.local/share/group.x"},
      {nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // The variables come from a lookup function, so the rows can vary them without touching the
    // environment of the process.
    XdgSharedContainer container([&c](const char* name) -> const char* {
      if (std::string(name) == "XDG_DATA_HOME") {
        return c.dataHome;
      }
      if (std::string(name) == "HOME") {
        return c.home;
      }
      return nullptr;
    });
    // The call also creates the directory, which is why the mode can be read straight afterwards.
    EXPECT_EQ(container.containerPathForGroup("group.x"), c.expected);
    if (c.expected) {
      struct stat st {};
      ASSERT_EQ(stat(c.expected->c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // A group name that would climb out of the data directory gives no path, whichever variables
    // are set.
    EXPECT_EQ(container.containerPathForGroup("../escape"), std::nullopt);
  }
}

}  // namespace
}  // namespace bv
