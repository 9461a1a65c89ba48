/*
 * Checks the store in which a host keeps its observed directories, badge images and selection. The
 * first two tests drive HostState directly, for the change report of setDirectories and for badges
 * registered twice. The last one feeds two hosts through the FinderHost interface and reads the
 * values back from each host's HostState, so a host that kept them elsewhere or altered them would
 * fail.
 */
#include "extension/host_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "extension/testing/recording_host.h"
#include "host/terminal_host.h"
#include "status/pinning_states.h"

namespace bv {
namespace {

// Sets the directory flag, which takes part in comparison: dir("/a") and a plain "/a" are
// different URLs.
FileURL dir(const std::string& path) {
  return FileURL::fileURLWithPath(path, true);
}

TEST(HostState, SetDirectoriesSaysWhetherTheyChanged) {
  struct Step {
    std::set<FileURL> urls;
    bool changed;
  };
  // The steps share one state, so each result depends on the step before. Going from {"/a", "/b"}
  // to {"/b", "/a"} is no change, since a set has no order.
  const std::vector<Step> steps = {
      {{}, false},  // none were observed yet
      {{dir("/a")}, true},
      {{dir("/a")}, false},
      {{FileURL::fileURLWithPath("/a")}, true},  // the same path without the directory flag
      {{dir("/a"), dir("/b")}, true},
      {{dir("/b"), dir("/a")}, false},
      {{}, true},
  };
  HostState state;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(state.setDirectories(steps[i].urls), steps[i].changed) << "step " << i;
    EXPECT_EQ(state.directories(), steps[i].urls) << "step " << i;
  }
}

TEST(HostState, ALaterRegistrationReplacesTheBadgeOfItsIdentifier) {
  const auto& images = badgesForPinningStates();
  HostState state;
  state.setBadgeImage(images.at(kStatusPinned), "first", kStatusPinned);
  state.setBadgeImage(images.at(kStatusInvalid), "bad", kStatusInvalid);
  // Another image under the first identifier: three registrations leave two badges, and "pinned"
  // has the later image and label.
  state.setBadgeImage(images.at(kStatusParentPinned), "second", kStatusPinned);
  const std::map<std::string, RegisteredBadge> badges = state.badgeImages();
  ASSERT_EQ(badges.size(), 2u);
  EXPECT_EQ(badges.at(kStatusPinned).image, images.at(kStatusParentPinned));
  EXPECT_EQ(badges.at(kStatusPinned).label, "second");
  EXPECT_EQ(badges.at(kStatusInvalid).label, "bad");
}

// Each host, driven through the interface the extension sees, keeps badge
// images, directories and selection in its HostState.
struct HostUnderTest {
  std::string name;
  std::shared_ptr<FinderHost> host;
  std::function<const HostState&()> state;
  std::function<void(std::vector<FileURL>)> select;
  // What selectedItemURLs() answers before any selection was made.
  std::optional<std::vector<FileURL>> before;
};

std::vector<HostUnderTest> hostsUnderTest() {
  auto terminal = std::make_shared<host::TerminalHost>();
  auto recording = std::make_shared<testing::RecordingHost>();
  std::vector<HostUnderTest> hosts(2);
  hosts[0].name = "TerminalHost";
  hosts[0].host = terminal;
  // The return type is spelled out because the lambda would otherwise return a copy, leaving the
  // std::function's reference dangling. Capturing the shared pointer keeps the host alive.
  hosts[0].state = [terminal]() -> const HostState& { return terminal->state(); };
  hosts[0].select = [terminal](std::vector<FileURL> urls) { terminal->setSelection(urls); };
  hosts[0].before = std::vector<FileURL>();
  hosts[1].name = "RecordingHost";
  hosts[1].host = recording;
  hosts[1].state = [recording]() -> const HostState& { return recording->state(); };
  hosts[1].select = [recording](std::vector<FileURL> urls) { recording->setSelection(urls); };
  hosts[1].before = std::nullopt;
  return hosts;
}

TEST(Hosts, KeepBadgeImagesDirectoriesAndSelectionInTheirState) {
  for (const HostUnderTest& t : hostsUnderTest()) {
    SCOPED_TRACE(t.name);
    // Must precede select(). An empty list and no value at all compare as different, so the hosts'
    // two answers are told apart.
    EXPECT_EQ(t.host->selectedItemURLs(), t.before);
    for (const std::string& status : pinningStates()) {
      t.host->setBadgeImage(badgesForPinningStates().at(status), status, status);
    }
    const std::set<FileURL> urls = {dir("/"), dir("/v")};
    t.host->setDirectoryURLs(urls);
    // Deliberately unsorted, with b before a, so that a host that sorted its selection would be
    // noticed.
    const std::vector<FileURL> selection = {FileURL::fileURLWithPath("/v/b"), dir("/v/a")};
    t.select(selection);

    const std::map<std::string, RegisteredBadge> badges = t.state().badgeImages();
    ASSERT_EQ(badges.size(), 5u);
    for (const std::string& status : pinningStates()) {
      EXPECT_EQ(badges.at(status).image, badgesForPinningStates().at(status)) << status;
      EXPECT_EQ(badges.at(status).label, status);
    }
    EXPECT_EQ(t.state().directories(), urls);
    EXPECT_EQ(t.state().selection(), selection);
    EXPECT_EQ(t.host->selectedItemURLs(), selection);  // in the order given
  }
}

}  // namespace
}  // namespace bv
