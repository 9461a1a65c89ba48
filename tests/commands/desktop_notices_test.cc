// What the user is told on the desktop: the extension's notices as a
// recording notifier receives them, and the limits that keep them few, on
// the injected clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "commands/notice_gate.h"
#include "commands/notice_texts.h"
#include "commands/pinning_run.h"
#include "tests/support/extension_fixture.h"
#include "tests/support/language_locale.h"
#include "tests/support/temp_dir.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using testing::ExtensionEnvironment;
using testing::FakeClock;
using testing::TempDir;
using Shown = RecordingDesktopNotifier::Shown;

constexpr char kAttr[] = "user.bv.isPinned";

class DesktopNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = tmp_.dir("Vault");
    container_ = tmp_.dir("container");
    env_.container = std::make_shared<FixedSharedContainer>(container_);
    env_.mounts->add(vault_, "fuse.bv-vaultfs", "brindleVault");
    extension_ = env_.create();
    env_.settle();
  }

  FileURL file(const std::string& name) {
    const std::string path = tmp_.file("Vault/" + name, "x");
    EXPECT_TRUE(testing::setAttr(path, kAttr, "unpinned"));
    return FileURL::fileURLWithPath(path);
  }
  std::vector<FileURL> files(const std::string& prefix, size_t count) {
    std::vector<FileURL> out;
    for (size_t i = 0; i < count; ++i) {
      out.push_back(file(prefix + std::to_string(i)));
    }
    return out;
  }
  void run(const std::vector<FileURL>& selection, const char* action) {
    env_.host->setSelection(selection);
    ASSERT_TRUE(env_.host->invoke(action));
    env_.settle();
  }
  // Lets the clock pass one monitor interval and waits for the pass that
  // follows, which sends what the limits held.
  void passMonitor() {
    const int sleeps = env_.clock->sleepsStarted();
    env_.clock->advance(5s);
    ASSERT_TRUE(testing::drainUntil(env_, [&] { return env_.clock->sleepsStarted() > sleeps; }));
  }
  std::vector<Shown> shown() const { return env_.desktop->shown(); }

  ExtensionEnvironment env_;
  TempDir tmp_;
  std::string vault_;
  std::string container_;
  std::shared_ptr<BrindleVaultFinderSync> extension_;
};

TEST_F(DesktopNotices, FastCopyWithNoApplicationSaysWhatIsMissingAndRunsNothing) {
  env_.opener->setNoHandler(true);
  env_.host->setSelection(std::vector<FileURL>{FileURL::fileURLWithPath(vault_ + "/a")});
  ASSERT_TRUE(env_.host->invoke("fastCopyToBrindleVault:"));
  EXPECT_TRUE(env_.opener->urls().empty()) << "nothing was opened";
  EXPECT_TRUE(std::filesystem::is_empty(container_)) << "the path file is removed";
  EXPECT_TRUE(env_.sink->contains("Error opening custom URL via NSWorkspace."));
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].replaces, 0u);
  EXPECT_EQ(shown()[0].notice.summary, "Fast Copy needs the Brindle Vault application");
  EXPECT_EQ(shown()[0].notice.body,
            "No application on this computer takes Brindle Vault's copy and move requests. "
            "Install the Brindle Vault application, then try again.");
  EXPECT_FALSE(shown()[0].notice.progress);

  // Again at once: the same notice, updated in place once a second has
  // passed (the monitor's pass sends what was held).
  ASSERT_TRUE(env_.host->invoke("fastMoveToBrindleVault:"));
  EXPECT_EQ(shown().size(), 1u);
  passMonitor();
  ASSERT_EQ(shown().size(), 2u);
  EXPECT_EQ(shown()[1].replaces, shown()[0].id);
  EXPECT_EQ(shown()[1].notice.summary, "Fast Move needs the Brindle Vault application");

  // A hand-off that fails with an application there says nothing new.
  env_.opener->setNoHandler(false);
  env_.opener->setRefuse(true);
  ASSERT_TRUE(env_.host->invoke("fastCopyToBrindleVault:"));
  passMonitor();
  EXPECT_EQ(shown().size(), 2u);
  EXPECT_EQ(env_.opener->urls().size(), 1u);
}

TEST_F(DesktopNotices, APinWithFailuresShowsTheirCountAndTheFirstNames) {
  const std::set<std::string> missing = {"report.pdf", "notes.txt", "<i>odd & 'x'.txt", "d.txt",
                                         "e.txt"};
  std::vector<FileURL> selection;
  for (const std::string& name : missing) {
    selection.push_back(FileURL::fileURLWithPath(vault_ + "/" + name));  // none exists
  }
  selection.push_back(file("fine.txt"));
  run(selection, "pinSelectedFiles:");
  ASSERT_EQ(shown().size(), 1u);
  const DesktopNotice notice = shown()[0].notice;
  EXPECT_EQ(notice.summary, "Could not pin 5 items");
  EXPECT_EQ(notice.icon, "dialog-warning");
  // The first three to fail (the items run at once), by name, then the rest
  // counted.
  std::vector<std::string> lines;
  std::istringstream in(notice.body);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 4u) << notice.body;
  std::set<std::string> named;
  for (size_t i = 0; i < 3; ++i) {
    const std::string suffix = ": File does not exist";
    ASSERT_TRUE(lines[i].ends_with(suffix)) << lines[i];
    const std::string name = lines[i].substr(0, lines[i].size() - suffix.size());
    EXPECT_TRUE(missing.contains(name)) << name;
    named.insert(name);
  }
  EXPECT_EQ(named.size(), 3u);
  EXPECT_EQ(lines[3], "and 2 more");
  // The companion application's report is as it was: every failure.
  const std::string report = testing::readFile(container_ + "/pinning_errors");
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 5);
  EXPECT_NE(report.find("Error setting to pinned: d.txt: File does not exist\n"),
            std::string::npos);
}

// The notices speak the session's language (bv-finderd's process locale):
// whole sentences of the catalogue, each count in its plural form, from
// the catalogues of this build, in a locale where gettext reads LANGUAGE
// (language_locale.h).
struct Speaking {
  const char* language;
  size_t missing;       // items that fail, of a pin with one more that succeeds
  const char* summary;  // the failures' notice
  const char* last;     // how its body's last line ends
};
class DesktopNoticesIn : public DesktopNotices, public ::testing::WithParamInterface<Speaking> {
 protected:
  void SetUp() override {
    spoken_.emplace(GetParam().language);
    ASSERT_TRUE(spoken_->ok());
    DesktopNotices::SetUp();
  }
  void TearDown() override { spoken_.reset(); }

  std::optional<testing::SpokenLanguage> spoken_;
};

TEST_P(DesktopNoticesIn, APinWithFailuresSpeaksTheSessionsLanguage) {
  const Speaking& c = GetParam();
  std::vector<FileURL> selection;
  for (size_t i = 0; i < c.missing; ++i) {
    selection.push_back(FileURL::fileURLWithPath(vault_ + "/missing" + std::to_string(i)));
  }
  selection.push_back(file("fine.txt"));
  run(selection, "pinSelectedFiles:");
  ASSERT_EQ(shown().size(), 1u);
  const DesktopNotice notice = shown()[0].notice;
  EXPECT_EQ(notice.summary, c.summary);
  EXPECT_TRUE(notice.body.substr(notice.body.rfind('\n') + 1).ends_with(c.last)) << notice.body;
}

// German, and Russian's three plural forms (1, 2-4, 5-20).
INSTANTIATE_TEST_SUITE_P(
    Languages,
    DesktopNoticesIn,
    ::testing::Values(Speaking{"de", 5, "5 Elemente konnten nicht angeheftet werden",
                               "und 2 weitere"},
                      Speaking{"ru", 1, "Не удалось закрепить 1 элемент", ": File does not exist"},
                      Speaking{"ru", 2, "Не удалось закрепить 2 элемента", ": File does not exist"},
                      Speaking{"ru", 5, "Не удалось закрепить 5 элементов", "и ещё 2"}),
    [](const ::testing::TestParamInfo<Speaking>& param) {
      return std::string(param.param.language) + std::to_string(param.param.missing);
    });

TEST_F(DesktopNotices, ASmallCommandThatSucceedsShowsNothing) {
  run(files("small", kProgressItems - 1), "pinSelectedFiles:");
  EXPECT_TRUE(shown().empty());
}

TEST_F(DesktopNotices, ALargeCommandShowsOneNoticeThatEndsInPlace) {
  std::vector<FileURL> selection = files("f", 300);
  for (const char* name : {"fifo1", "fifo2"}) {
    const std::string fifo = vault_ + "/" + name;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    selection.push_back(FileURL::fileURLWithPath(fifo));
  }
  run(selection, "pinSelectedFiles:");
  // Time stands still: the first item's progress, then the end in its place.
  const std::vector<Shown> notices = shown();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].replaces, 0u);
  EXPECT_EQ(notices[0].notice.summary, "Pinning 302 items");
  ASSERT_TRUE(notices[0].notice.progress);
  EXPECT_LT(*notices[0].notice.progress, 100);
  EXPECT_EQ(notices[1].replaces, notices[0].id);
  EXPECT_EQ(notices[1].notice.summary, "Pinned 300 of 302 items");
  EXPECT_EQ(notices[1].notice.progress, 100);
  EXPECT_NE(notices[1].notice.body.find("2 items could not be done:"), std::string::npos)
      << notices[1].notice.body;
  EXPECT_NE(notices[1].notice.body.find(": Failed to set extended attribute"), std::string::npos);
}

// What each notice does when the user has closed the one it updates: a
// progress stays closed, and so does an end that went well; an end with
// failures, failures and a hand-off that cannot happen come back new.
TEST_F(DesktopNotices, OnlyNewsComesBackAfterTheUserClosedANotice) {
  const std::string fifo = vault_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<FileURL> withFailure = files("h", 150);
  withFailure.push_back(FileURL::fileURLWithPath(fifo));
  struct Case {
    const char* name;
    std::function<void()> act;
    std::vector<IfClosed> expected;  // per notice shown, in order
  };
  const Case cases[] = {
      {"a large command that goes well",
       [&] { run(files("g", 150), "pinSelectedFiles:"); },
       {IfClosed::kDrop, IfClosed::kDrop}},
      {"a large command with a failure",
       [&] { run(withFailure, "pinSelectedFiles:"); },
       {IfClosed::kDrop, IfClosed::kShowNew}},
      {"a small command with a failure",
       [&] { run({FileURL::fileURLWithPath(fifo)}, "pinSelectedFiles:"); },
       {IfClosed::kShowNew}},
      {"a hand-off with no application",
       [&] {
         env_.opener->setNoHandler(true);
         env_.host->setSelection(std::vector<FileURL>{FileURL::fileURLWithPath(vault_ + "/a")});
         ASSERT_TRUE(env_.host->invoke("fastCopyToBrindleVault:"));
       },
       {IfClosed::kShowNew}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.desktop->clear();
    c.act();
    std::vector<IfClosed> got;
    for (const Shown& notice : shown()) {
      got.push_back(notice.ifClosed);
    }
    EXPECT_EQ(got, c.expected) << "1 is kShowNew";
    passMonitor();  // a minute's limit of new notices is not this test's
    env_.clock->advance(60s);
  }
}

TEST_F(DesktopNotices, ProgressRisesToItsEndAsTimePasses) {
  const std::vector<FileURL> selection = files("g", 2000);
  env_.host->setSelection(selection);
  // Time moves on while the command runs: a second at a time.
  std::atomic<bool> ended{false};
  std::thread ticking([&] {
    while (!ended.load()) {
      env_.clock->advance(1s);
      std::this_thread::sleep_for(200us);
    }
  });
  ASSERT_TRUE(env_.host->invoke("pinSelectedFiles:"));
  const bool done = testing::drainUntil(env_, [&] {
    const std::vector<Shown> s = shown();
    return !s.empty() && s.back().notice.summary == "Pinned 2,000 items";
  });
  ended.store(true);
  ticking.join();
  ASSERT_TRUE(done);
  const std::vector<Shown> notices = shown();
  ASSERT_GE(notices.size(), 2u);
  int last = -1;
  for (size_t i = 0; i < notices.size(); ++i) {
    EXPECT_EQ(notices[i].id, notices[0].id) << "one notice, updated in place";
    EXPECT_EQ(notices[i].replaces, i == 0 ? 0u : notices[0].id);
    ASSERT_TRUE(notices[i].notice.progress);
    EXPECT_GE(*notices[i].notice.progress, last);
    last = *notices[i].notice.progress;
  }
  EXPECT_EQ(last, 100);
  EXPECT_EQ(notices.back().notice.body, "");
}

// ---- The limits, on the gate itself ----------------------------------------

struct Gate {
  std::shared_ptr<RecordingDesktopNotifier> notifier = std::make_shared<RecordingDesktopNotifier>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  NoticeGate gate{notifier, clock};
};

DesktopNotice named(const std::string& summary) {
  DesktopNotice notice;
  notice.summary = summary;
  return notice;
}

TEST(NoticeGate, NewNoticesAreBoundedPerMinuteAndHeldOnesComeLater) {
  Gate g;
  std::vector<NoticeGate::Channel> channels;
  for (int i = 0; i < 6; ++i) {
    channels.push_back(g.gate.newChannel());
    g.gate.offer(channels.back(), named("n" + std::to_string(i)));
  }
  EXPECT_EQ(g.notifier->shown().size(), kNewNoticesPerMinute);
  g.clock->advance(59s);
  g.gate.flush();
  EXPECT_EQ(g.notifier->shown().size(), kNewNoticesPerMinute);
  g.clock->advance(1s);
  g.gate.flush();
  ASSERT_EQ(g.notifier->shown().size(), 6u);
  EXPECT_EQ(g.notifier->shown()[5].notice.summary, "n5");
  // A channel that ends before it was shown is never shown.
  const NoticeGate::Channel late = g.gate.newChannel();
  for (int i = 0; i < 4; ++i) {
    g.gate.offer(g.gate.newChannel(), named("more"));
  }
  g.gate.offer(late, named("late"));
  EXPECT_FALSE(g.gate.finish(late, named("late end")));
  g.clock->advance(1min);
  g.gate.flush();
  for (const Shown& s : g.notifier->shown()) {
    EXPECT_NE(s.notice.summary.substr(0, 4), "late");
  }
}

TEST(NoticeGate, UpdatesInPlaceComeAtMostOnceASecondAndTheEndAtOnce) {
  Gate g;
  const NoticeGate::Channel channel = g.gate.newChannel();
  g.gate.offer(channel, named("10%"));
  g.clock->advance(500ms);
  g.gate.offer(channel, named("40%"));  // held
  g.clock->advance(200ms);
  g.gate.offer(channel, named("60%"));  // in its place
  ASSERT_EQ(g.notifier->shown().size(), 1u);
  g.clock->advance(300ms);
  g.gate.flush();
  ASSERT_EQ(g.notifier->shown().size(), 2u);
  EXPECT_EQ(g.notifier->shown()[1].notice.summary, "60%");
  EXPECT_EQ(g.notifier->shown()[1].replaces, g.notifier->shown()[0].id);
  g.clock->advance(1ms);
  g.gate.offer(channel, named("80%"));  // held, then overtaken by the end
  EXPECT_TRUE(g.gate.finish(channel, named("done")));
  ASSERT_EQ(g.notifier->shown().size(), 3u);
  EXPECT_EQ(g.notifier->shown()[2].notice.summary, "done");
  EXPECT_EQ(g.notifier->shown()[2].replaces, g.notifier->shown()[0].id);
  g.clock->advance(1min);
  g.gate.flush();
  EXPECT_EQ(g.notifier->shown().size(), 3u) << "the held update went with the end";
}

TEST(NoticeGate, AFloodOfFailingCommandsIsOneNotice) {
  Gate g;
  for (int i = 0; i < 50; ++i) {
    g.gate.offerPinningFailures("pinned", {"f" + std::to_string(i) + ": Permission denied"});
  }
  ASSERT_EQ(g.notifier->shown().size(), 1u);
  EXPECT_EQ(g.notifier->shown()[0].notice.summary, "Could not pin 1 item");
  g.clock->advance(1s);
  g.gate.flush();
  ASSERT_EQ(g.notifier->shown().size(), 2u);
  const Shown merged = g.notifier->shown()[1];
  EXPECT_EQ(merged.replaces, g.notifier->shown()[0].id);
  EXPECT_EQ(merged.notice.summary, "Could not pin 50 items");
  EXPECT_EQ(merged.notice.body,
            "In 50 commands:\nf0: Permission denied\nf1: Permission denied\nf2: Permission "
            "denied\nand 47 more");

  // Other targets among them: the summary says so.
  g.gate.offerPinningFailures("unpinned", {"u: Permission denied"});
  g.clock->advance(1s);
  g.gate.flush();
  EXPECT_EQ(g.notifier->shown().back().notice.summary, "Could not change the pinning of 51 items");

  // Once the last one is a minute old, failures make a notice of their own.
  g.clock->advance(kFailureMergeWindow);
  g.gate.offerPinningFailures("unpinned", {"v: Permission denied"});
  EXPECT_EQ(g.notifier->shown().back().replaces, 0u);
  EXPECT_EQ(g.notifier->shown().back().notice.summary, "Could not unpin 1 item");
  EXPECT_EQ(g.notifier->shown().back().notice.body, "v: Permission denied");
}

TEST(NoticeGate, NoNotifierShowsNothing) {
  NoticeGate gate(nullptr, std::make_shared<FakeClock>());
  const NoticeGate::Channel channel = gate.newChannel();
  gate.offer(channel, named("x"));
  gate.offerPinningFailures("pinned", {"a: b"});
  gate.offerHandoffMissing(named("y"));
  EXPECT_FALSE(gate.finish(channel, named("z")));
  gate.flush();
}

TEST(NoticeTexts, CountsAndNamesReadAsEnglish) {
  struct Case {
    uint64_t value;
    const char* text;
  };
  for (const Case& c :
       {Case{0, "0"}, Case{999, "999"}, Case{1000, "1,000"}, Case{2000000, "2,000,000"}}) {
    EXPECT_EQ(notices::count(c.value), c.text);
  }
  EXPECT_EQ(notices::pinningProgress("unpinned", 1, 1).summary, "Unpinning 1 item");
  EXPECT_EQ(notices::pinningProgress("parent pinned", 5, 10).progress, 50);
  notices::PinningOutcome outcome{"parent pinned", 10, 7, 1, 2, {}, 0};
  const DesktopNotice end = notices::pinningEnd(outcome);
  EXPECT_EQ(end.summary, "Reset the pinning of 8 of 10 items");
  EXPECT_EQ(end.body, "2 items are not on a Brindle Vault volume.");
  // A long name is cut at a character's end.
  const std::string longName(79, 'a');
  const DesktopNotice failures =
      notices::pinningFailures("pinned", 1, 1, {longName + "é: Permission denied"});
  EXPECT_EQ(failures.body, longName + "…");
}

// A count's digits are grouped as the numeric locale groups them; a locale
// without a grouping (C, C.UTF-8) groups English with "," and leaves the
// other languages' counts ungrouped. The German locale is made for the test
// (localedef of glibc's sources, which the locales package installs).
TEST(NoticeTexts, ACountIsGroupedAsTheLocaleGroupsIt) {
  TempDir tmp;
  const std::string locales = tmp.dir("locales");
  const bool german =
      std::system(
          ("localedef -i de_DE -f UTF-8 " + locales + "/de_DE.UTF-8 >/dev/null 2>&1").c_str()) == 0;
  struct Case {
    const char* locale;
    const char* language;  // LANGUAGE, or nullptr for none
    const char* summary;
  };
  for (const Case& c :
       {Case{"C", nullptr, "Pinned 2,000 items"}, Case{"C.UTF-8", nullptr, "Pinned 2,000 items"},
        // German words in the locale of the translation tests: C.UTF-8 has
        // no grouping, en_US.UTF-8 groups with ",".
        Case{testing::languageLocale(), "de",
             std::string_view(testing::languageLocale()) == "C.UTF-8"
                 ? "2000 Elemente angeheftet"
                 : "2,000 Elemente angeheftet"},
        Case{"de_DE.UTF-8", nullptr, "2.000 Elemente angeheftet"}}) {
    SCOPED_TRACE(std::string(c.locale) + " " + (c.language ? c.language : "-"));
    if (std::string_view(c.locale) == "de_DE.UTF-8" && !german) {
      continue;
    }
    // The German locale is the test's own (LOCPATH, which hides the
    // system's locale archive); the others are the system's.
    const bool own = std::string_view(c.locale) == "de_DE.UTF-8";
    if (own) {
      setenv("LOCPATH", locales.c_str(), 1);
    }
    ASSERT_NE(setlocale(LC_ALL, c.locale), nullptr);
    if (c.language != nullptr) {
      setenv("LANGUAGE", c.language, 1);
    }
    const std::string summary =
        notices::pinningEnd(notices::PinningOutcome{"pinned", 2000, 2000, 0, 0, {}, 0}).summary;
    unsetenv("LANGUAGE");
    setlocale(LC_ALL, "C");
    if (own) {
      unsetenv("LOCPATH");
    }
    EXPECT_EQ(summary, c.summary);
  }
  if (!german) {
    GTEST_SKIP() << "localedef could not make de_DE.UTF-8 (the locales package is missing)";
  }
}

}  // namespace
}  // namespace bv
