#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/feed_fixture.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using testing::ExtensionEnvironment;
using testing::FeedVolume;
using testing::HostCall;

constexpr char kAttr[] = "user.bv.isPinned";

class StatusMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    extension_ = env_.create();
    ASSERT_NE(extension_, nullptr);
    ASSERT_TRUE(env_.clock->waitForSleepers(1));  // the first pass is done
  }

  // Lets five seconds pass and waits until the monitor has made its pass and
  // sleeps again.
  void runPass() {
    const int started = env_.clock->sleepsStarted();
    env_.clock->advance(5s);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (env_.clock->sleepsStarted() <= started && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
    ASSERT_GT(env_.clock->sleepsStarted(), started);
    ASSERT_TRUE(env_.clock->waitForSleepers(1));
  }

  FileURL track(const std::string& relative, const std::optional<std::string>& value) {
    const std::string path = value ? tmp_.file(relative) : tmp_ / relative;
    if (value) {
      EXPECT_TRUE(testing::setAttr(path, kAttr, *value));
    }
    const FileURL url = FileURL::fileURLWithPath(path);
    auto set = extension_->inProgressFiles();
    RecursiveMutexLock lock(set->mutex());
    set->items().insert(url);
    return url;
  }

  URLSet::Items inProgress() { return extension_->inProgressFiles()->snapshot(); }

  ExtensionEnvironment env_;
  testing::TempDir tmp_;
  std::shared_ptr<BrindleVaultFinderSync> extension_;
};

TEST_F(StatusMonitor, FinishesFinalStatusesKeepsInProgressAndClearsTheRest) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // nullopt: the item does not exist
    std::optional<std::string> badge;  // nullopt: no badge call
    bool stays;
    std::string message;
  };
  const Case cases[] = {
      {"p", "pinned", "pinned", false, "✅ File completed pinning: "},
      {"u", "unpinned", "unpinned", false, "✅ File completed unpinning: "},
      {"pp", "parent pinned", "parent pinned", false, "✅ File completed pinning (by parent): "},
      {"busy", "in progress", std::nullopt, true, ""},
      {"gone", std::nullopt, "", false,
       "🧹 File has invalid/empty pinning status 'invalid', cleaning up"},
      {"empty", "", "", false, "🧹 File has invalid/empty pinning status '', cleaning up"},
      {"odd", "Pinned", "", false,
       "🧹 File has invalid/empty pinning status 'Pinned', cleaning up"},
  };
  std::vector<FileURL> urls;
  for (const Case& c : cases) {
    urls.push_back(track(c.name, c.value));
  }
  runPass();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(env_.host->badgeFor(urls[i]), c.badge) << c.name;
    EXPECT_EQ(inProgress().contains(urls[i]), c.stays) << c.name;
    if (!c.message.empty()) {
      const std::string expected = c.message + (c.message.back() == ' ' ? urls[i].path() : "");
      EXPECT_EQ(env_.sink->count(expected), 1u) << c.name;
    }
  }
  for (const HostCall& call : env_.host->calls(HostCall::Kind::kSetBadgeIdentifier)) {
    EXPECT_EQ(call.threadName, "monitorPinningStatus");  // made on the monitor thread itself
  }

  // The item still in progress is read again at every pass, and finished
  // once its status is final.
  runPass();
  EXPECT_FALSE(env_.host->badgeFor(urls[3]));
  ASSERT_TRUE(testing::setAttr(urls[3].path(), kAttr, "pinned"));
  runPass();
  EXPECT_EQ(env_.host->badgeFor(urls[3]), "pinned");
  EXPECT_TRUE(inProgress().empty());
}

TEST_F(StatusMonitor, FinishesItemsInTheOrderOfTheSetWhateverOrderItReadsThemIn) {
  // Badge calls and log lines come in the set's own order, item by item,
  // with every kind of line among them.
  const char* const values[] = {"pinned", "unpinned", "parent pinned", ""};
  for (int i = 0; i < 48; ++i) {
    track("d" + std::to_string(i % 3) + "/item-" + std::to_string(i), values[i % 4]);
  }
  std::vector<std::string> expected;
  for (const FileURL& url : inProgress()) {
    expected.push_back(url.path());
  }
  ASSERT_FALSE(std::is_sorted(expected.begin(), expected.end()));  // else this shows nothing
  env_.host->clear();
  const size_t linesBefore = env_.sink->lines().size();
  runPass();
  std::vector<std::string> badged;
  for (const HostCall& call : env_.host->calls(HostCall::Kind::kSetBadgeIdentifier)) {
    badged.push_back(call.url.path());
  }
  EXPECT_EQ(badged, expected);
  // Each line names its item, or (an invalid status) comes between the
  // items before and after it.
  std::vector<std::string> logged;
  const std::vector<testing::LogLine> lines = env_.sink->lines();
  for (size_t i = linesBefore; i < lines.size(); ++i) {
    const std::string& message = lines[i].message;
    const size_t path = message.find(tmp_.path());
    logged.push_back(path == std::string::npos ? message : message.substr(path));
  }
  ASSERT_EQ(logged.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    if (logged[i].find("cleaning up") != std::string::npos) {
      EXPECT_EQ(testing::getAttr(expected[i], kAttr), "") << i;
    } else {
      EXPECT_EQ(logged[i], expected[i]) << i;
    }
  }
  EXPECT_TRUE(inProgress().empty());
}

TEST_F(StatusMonitor, ATreeRenamedWhileItsBadgesWaitEndsWithNoneInProgress) {
  // A pinned tree's badges wait on the main queue while its top folder is
  // renamed and a pass runs: the items are gone, and whatever the order,
  // none keeps "in progress" under its old path, nor stays in the set.
  const std::string top = tmp_.dir("top");
  tmp_.file("top/a");
  tmp_.file("top/sub/b");
  extension_->markDirectoryTreeBadges(FileURL::fileURLWithPath(top, true), "pinned");
  const std::vector<FileURL> marked =
      extension_->allURLsInDirectoryTree(FileURL::fileURLWithPath(top, true));
  ASSERT_EQ(marked.size(), 4u);
  std::filesystem::rename(top, tmp_ / "renamed");
  runPass();  // the badges have not been set yet
  env_.dispatch->mainQueue().drain();
  runPass();
  for (const FileURL& url : marked) {
    EXPECT_EQ(env_.host->badgeFor(url), "") << url.path();
  }
  EXPECT_TRUE(inProgress().empty());
}

// Hands every call to the recording host; a badge call then runs `hook`, on
// the caller's thread.
class HookedHost final : public FinderHost {
 public:
  HookedHost(std::shared_ptr<testing::RecordingHost> host,
             std::function<void(const std::string&, const FileURL&)> hook)
      : host_(std::move(host)), hook_(std::move(hook)) {}
  void setBadgeImage(std::shared_ptr<const Image> image,
                     const std::string& label,
                     const std::string& identifier) override {
    host_->setBadgeImage(std::move(image), label, identifier);
  }
  void setDirectoryURLs(const std::set<FileURL>& urls) override { host_->setDirectoryURLs(urls); }
  void setBadgeIdentifier(const std::string& identifier, const FileURL& url) override {
    host_->setBadgeIdentifier(identifier, url);
    hook_(identifier, url);
  }
  std::optional<std::vector<FileURL>> selectedItemURLs() override {
    return host_->selectedItemURLs();
  }

 private:
  std::shared_ptr<testing::RecordingHost> host_;
  std::function<void(const std::string&, const FileURL&)> hook_;
};

// The folder a pin is for was asked about while the volume had it "in
// progress", so it is in the set before its tree's first batch runs. The
// folder is renamed, and a monitor pass clears its old path: the batch runs
// just after the pass's badge call for the folder, before the pass ends.
// The batch's "in progress" must not outlive the pass with nobody to end it.
TEST(StatusMonitorRename, AFolderEnteredAgainWhileAPassEndsItStaysForTheNextPass) {
  ExtensionEnvironment env;
  testing::TempDir tmp;
  const std::string vault = tmp.dir("Data");
  env.mounts->add(vault, "fuse.bv-vaultfs", "brindleVault");
  const std::string top = tmp.dir("Data/top");
  tmp.file("Data/top/a");
  const FileURL folder = FileURL::fileURLWithPath(top, true);

  std::mutex mu;
  std::condition_variable changed;
  bool passReachedTheFolder = false;
  bool batchRan = false;
  auto host = std::make_shared<HookedHost>(env.host,
                                           [&](const std::string& identifier, const FileURL& url) {
                                             if (!identifier.empty() || url.path() != top) {
                                               return;
                                             }
                                             // The monitor clears the vanished folder: the batch
                                             // runs now.
                                             std::unique_lock lock(mu);
                                             passReachedTheFolder = true;
                                             changed.notify_all();
                                             changed.wait_for(lock, 10s, [&] { return batchRan; });
                                           });
  ExtensionServices services = env.services();
  services.host = host;
  auto extension = env.create(services);
  ASSERT_NE(extension, nullptr);
  ASSERT_TRUE(env.clock->waitForSleepers(1));

  ASSERT_TRUE(testing::setAttr(top, kAttr, "in progress"));
  extension->requestBadgeIdentifierForURL(folder);
  ASSERT_TRUE(extension->inProgressFiles()->snapshot().contains(folder));
  extension->markDirectoryTreeBadges(folder, "pinned");
  const std::vector<FileURL> marked = extension->allURLsInDirectoryTree(folder);
  ASSERT_EQ(marked.size(), 2u);
  std::filesystem::rename(top, vault + "/renamed");

  const auto pass = [&] {
    const int started = env.clock->sleepsStarted();
    env.clock->advance(5s);
    ASSERT_TRUE(testing::drainUntil(env, [&] { return env.clock->sleepsStarted() > started; }));
    ASSERT_TRUE(env.clock->waitForSleepers(1));
  };
  {
    const int started = env.clock->sleepsStarted();
    env.clock->advance(5s);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return passReachedTheFolder; }));
    }
    env.dispatch->mainQueue().drain();  // the batch: "in progress", into the set
    {
      std::lock_guard lock(mu);
      batchRan = true;
      changed.notify_all();
    }
    ASSERT_TRUE(testing::drainUntil(env, [&] { return env.clock->sleepsStarted() > started; }));
    ASSERT_TRUE(env.clock->waitForSleepers(1));
  }
  pass();
  for (const FileURL& url : marked) {
    EXPECT_EQ(env.host->badgeFor(url), "") << url.path();
  }
  EXPECT_TRUE(extension->inProgressFiles()->snapshot().empty());
}

TEST_F(StatusMonitor, AnEmptySetOnlySleeps) {
  env_.host->clear();
  runPass();
  runPass();
  EXPECT_TRUE(env_.host->calls().empty());
}

TEST(StatusMonitorFeed, ItemsOnAFeedVolumeWaitUntilTheFeedEnds) {
  ExtensionEnvironment env;
  FeedVolume volume(env, "Data");
  auto extension = env.create();
  ASSERT_TRUE(env.clock->waitForSleepers(1));
  const std::string file = volume.root() + "/f";
  { std::ofstream(file) << "x"; }
  ASSERT_TRUE(testing::setAttr(file, kAttr, "pinned"));
  const FileURL url = FileURL::fileURLWithPath(file);
  {
    auto set = extension->inProgressFiles();
    RecursiveMutexLock lock(set->mutex());
    set->items().insert(url);
  }
  auto pass = [&] {
    const int started = env.clock->sleepsStarted();
    env.clock->advance(5s);
    ASSERT_TRUE(testing::drainUntil(env, [&] { return env.clock->sleepsStarted() > started; }));
    ASSERT_TRUE(env.clock->waitForSleepers(1));
  };
  pass();
  EXPECT_FALSE(env.host->badgeFor(url));
  EXPECT_TRUE(extension->inProgressFiles()->snapshot().contains(url));
  volume.closeWriter();
  ASSERT_TRUE(
      testing::drainUntil(env, [&] { return !extension->isOnBrindleVaultWithPinFeed(url); }));
  pass();
  EXPECT_EQ(env.host->badgeFor(url), "pinned");
  EXPECT_TRUE(extension->inProgressFiles()->snapshot().empty());
}

// A frame cannot name an item whose path holds a line feed, nor a link (it
// names the item the link leads to, by that item's path), so on a volume
// with a feed such an item, asked about while in progress, is the
// monitor's: its final status shows at the next pass. An item the feed can
// name is left to the feed.
TEST(StatusMonitorFeed, ItemsTheFeedCannotNameAreTheMonitorsOnAFeedVolume) {
  ExtensionEnvironment env;
  FeedVolume volume(env, "Data");
  auto extension = env.create();
  ASSERT_TRUE(env.clock->waitForSleepers(1));
  struct Case {
    const char* name;
    bool monitored;
    const char* linkTo = nullptr;
  };
  const Case cases[] = {
      {"plain", false}, {"line\nfeed", true}, {"dir\nname/inside", true}, {"link", true, "target"}};
  std::vector<FileURL> urls;
  for (const Case& c : cases) {
    const std::filesystem::path file = volume.root() + "/" + c.name;
    std::filesystem::create_directories(file.parent_path());
    const std::filesystem::path item = c.linkTo ? file.parent_path() / c.linkTo : file;
    { std::ofstream(item) << "x"; }
    if (c.linkTo) {
      std::filesystem::create_symlink(item, file);
    }
    ASSERT_TRUE(testing::setAttr(item, kAttr, "in progress"));
    urls.push_back(FileURL::fileURLWithPath(file.string()));
  }
  ASSERT_TRUE(
      testing::drainUntil(env, [&] { return extension->isOnBrindleVaultWithPinFeed(urls[0]); }));
  for (const FileURL& url : urls) {
    extension->requestBadgeIdentifierForURL(url);
  }
  for (size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(env.host->badgeFor(urls[i]), "in progress") << cases[i].name;
    EXPECT_EQ(extension->inProgressFiles()->snapshot().contains(urls[i]), cases[i].monitored)
        << cases[i].name;
    ASSERT_TRUE(testing::setAttr(urls[i].path(), kAttr, "pinned"));
  }
  const int started = env.clock->sleepsStarted();
  env.clock->advance(5s);
  ASSERT_TRUE(testing::drainUntil(env, [&] { return env.clock->sleepsStarted() > started; }));
  ASSERT_TRUE(env.clock->waitForSleepers(1));
  for (size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(env.host->badgeFor(urls[i]), cases[i].monitored ? "pinned" : "in progress")
        << cases[i].name;
  }
  EXPECT_TRUE(extension->inProgressFiles()->snapshot().empty());
}

}  // namespace
}  // namespace bv
