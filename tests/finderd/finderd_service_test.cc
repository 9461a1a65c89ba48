// bv-finderd as file managers meet it: started by a real dbus-daemon on the
// first call, serving the extension over real volumes of bv-vaultfs.
#include "tests/support/finderd_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "commands/pinning_run.h"
#include "tests/support/notification_service.h"
#include "tests/support/own_mount_table.h"
#include "tests/support/stopped_process.h"
#include "tests/support/temp_dir.h"
#include "vaultfs/mount/vault_mount.h"
#include "volumes/volume_identification.h"

namespace bv::testing {
namespace {

using vaultfs::VaultMount;

// The trailing colon is part of the action's name: menu entries carry it and Invoke expects it, so
// one constant serves both to look an entry up and to perform it.
constexpr char kPin[] = "pinSelectedFiles:";
constexpr const char* kLimits = bv::bus::kErrorLimitsExceeded;

// `count` paths under `prefix` that name nothing: each is answered at once.
std::vector<std::string> missingPaths(const std::string& prefix, size_t count) {
  // The paths run from "PREFIX-0" to "PREFIX-(count-1)" and are distinct, so calls made with
  // different prefixes, such as "/f0" and "/f1", have no path in common.
  std::vector<std::string> paths;
  paths.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    paths.push_back(prefix + "-" + std::to_string(i));
  }
  return paths;
}

// The members of an interface in introspection XML, one line each:
// "method NAME in:SIG out:SIG", "signal NAME SIG", "property NAME SIG ACCESS".
std::set<std::string> interfaceMembers(const std::string& xml, const std::string& interface) {
  std::set<std::string> members;
  // The closing quote is part of the search text, so an interface whose name merely begins with
  // the wanted one does not match. An interface that is not there gives an empty set, which would
  // equal another empty set; a caller that compares two results has to check the size too.
  const size_t begin = xml.find("<interface name=\"" + interface + "\"");
  if (begin == std::string::npos) {
    return members;
  }
  const std::string body = xml.substr(begin, xml.find("</interface>", begin) - begin);
  // The attributes are matched lazily so that the slash of a self-closed element lands in group 4.
  // A greedy match would swallow it, and line-up of elements and arguments further down depends on
  // knowing whether the element has a body.
  const std::regex element(R"re(<(method|signal|property) name="([^"]+)"([^>]*?)(/?)>)re");
  const std::regex arg(R"re(<arg\b([^>]*)/?>)re");
  const std::regex type(R"re(type="([^"]*)")re");
  const std::regex direction(R"re(direction="([^"]*)")re");
  const std::regex access(R"re(access="([^"]*)")re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), element);
       it != std::sregex_iterator(); ++it) {
    const std::string kind = (*it)[1];
    const std::string name = (*it)[2];
    std::smatch m;
    if (kind == "property") {
      const std::string attributes = (*it)[3];
      std::string t;
      std::string a;
      if (std::regex_search(attributes, m, type)) {
        t = m[1];
      }
      if (std::regex_search(attributes, m, access)) {
        a = m[1];
      }
      members.insert("property " + name + " " + t + " " + a);
      continue;
    }
    const size_t from = static_cast<size_t>(it->position() + it->length());
    const size_t to = body.find("</" + kind + ">", from);
    // A self-closed element has no closing tag of its own. Without the check on the slash, the
    // search for one would run on to the end of a later element of the same kind and count that
    // element's arguments here.
    const std::string args = (*it)[4] == "/" ? "" : body.substr(from, to - from);
    std::string in;
    std::string out;
    for (auto a = std::sregex_iterator(args.begin(), args.end(), arg); a != std::sregex_iterator();
         ++a) {
      const std::string attributes = (*a)[1];
      std::string t;
      if (std::regex_search(attributes, m, type)) {
        t = m[1];
      }
      // An argument without a direction counts as input for a method, while a signal's arguments
      // are all gathered in `out`. A method with an "aay" argument and an "s" argument marked out
      // thus becomes "in:aay out:s".
      const bool isOut = std::regex_search(attributes, m, direction) && m[1] == "out";
      (isOut || kind == "signal" ? out : in) += t;
    }
    // Argument names and annotations are dropped and the set sorts the lines, so two descriptions
    // compare equal when they agree on kinds, names, types and access, whatever order their
    // members are in.
    members.insert(kind == "signal" ? "signal " + name + " " + out
                                    : "method " + name + " in:" + in + " out:" + out);
  }
  return members;
}

// A file that cannot be opened reads as an empty string, not as an error. Callers tell the two
// apart by checking the size or by comparing with contents already known to be non-empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Finderd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = VaultMount::unavailableReason();
    if (!why.empty()) {
      // Where FUSE is required, a volume that cannot be mounted is a failure, so the tests cannot
      // drop out unnoticed; elsewhere they are skipped. Both macros return from SetUp, and the
      // test body then does not run.
      if (VaultMount::fuseRequired()) {
        FAIL() << "bv-vaultfs cannot be mounted here: " << why;
      }
      GTEST_SKIP() << "bv-vaultfs cannot be mounted here: " << why;
    }
    vaultfs::VaultMountOptions options;
    options.delay = std::chrono::milliseconds(20);
    vault_.emplace(options);
    // mount() gives "" on success and otherwise the reason, which the assertion prints.
    ASSERT_EQ(vault_->mount(), "");
    session_.emplace(BV_FINDERD_SERVICE_DIR);
    ASSERT_TRUE(session_->ok());
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed SetUp, when there may be no session to stop.
    if (session_) {
      // The service is stopped before its log is searched, since some sanitizer reports, such as
      // those on leaks, are written as the process exits.
      EXPECT_TRUE(session_->stopService());
      // A sanitizer's report in the service's log fails the test that made it.
      EXPECT_TRUE(session_->sanitizerReports().empty()) << session_->log();
      session_.reset();
    }
  }

  // A file on the volume (made with its parents); its absolute path.
  std::string file(const std::string& relative, const char* status = nullptr) {
    const std::filesystem::path path = vault_->path(relative);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    if (status != nullptr) {
      EXPECT_EQ(setxattr(path.c_str(), "user.bv.isPinned", status, std::strlen(status), 0), 0);
    }
    return path;
  }
  std::string root() const { return vault_->root(); }
  // A second volume stopped while the service reads it; with `thenKill`,
  // the service is then killed.
  void stoppedVolumeScenario(bool thenKill);

  // Members are destroyed in reverse order, so even without TearDown's reset the session would go
  // before the volume it serves.
  std::optional<VaultMount> vault_;
  std::optional<FinderdSession> session_;
};

TEST_F(Finderd, TheFirstCallStartsTheServiceWhichServesTheInterfaceOfItsFile) {
  FinderdClient client;
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client.servicePid(), 0) << "nothing runs before the first call";
  const std::string live = client.introspect();
  ASSERT_FALSE(live.empty()) << session_->log();
  EXPECT_GT(client.servicePid(), 0);
  const auto declared = interfaceMembers(readFile(BV_FINDERD_INTERFACE), kFinderdInterface);
  EXPECT_EQ(declared.size(), 10u);
  EXPECT_EQ(interfaceMembers(live, kFinderdInterface), declared);
  EXPECT_EQ(session_->logCount("bv-finderd: serving kesto.BrindleVault.FinderSync"), 1u);
}

TEST_F(Finderd, BadgeRequestsAreAnsweredThroughTheSignalAndAFeedEventReachesTheClient) {
  const std::string plain = file("docs/plain.txt");
  const std::string pinned = file("docs/pinned.txt", "pinned");
  const std::string outside = "/tmp/not-on-a-volume";
  FinderdClient client;
  ASSERT_TRUE(client.requestBadges({plain, pinned, outside}).ok());
  EXPECT_TRUE(client.waitForBadge(plain, "unpinned")) << session_->log();
  EXPECT_TRUE(client.waitForBadge(pinned, "pinned"));
  EXPECT_FALSE(client.badgeFor(outside)) << "only items on volumes are badged";

  // The companion pins the file: the volume's feed tells the service, whose
  // signal tells the clients that asked about its directory.
  ASSERT_EQ(setxattr(plain.c_str(), "user.bv.isPinned", "pinned", 6, 0), 0);
  EXPECT_TRUE(client.waitForBadge(plain, "pinned")) << session_->log();
}

TEST_F(Finderd, ABurstOfBadgeChangesComesAsAFewSignals) {
  std::vector<std::string> paths;
  for (int i = 0; i < 10000; ++i) {
    paths.push_back(root() + "/missing-" + std::to_string(i));
  }
  FinderdClient client;
  ASSERT_TRUE(client.requestBadges(paths).ok());
  // The vector may hold more than was asked for, but not less, once this returns; the loop below
  // can therefore index it by the position of each path.
  ASSERT_TRUE(client.waitFor([&] { return client.changesUnder(root()).size() >= paths.size(); }));
  const auto changes = client.changesUnder(root());
  for (size_t i = 0; i < paths.size(); ++i) {
    // The answers come in the order of the request. The assertion is fatal so that one shifted
    // entry is reported once and not for thousands of paths after it.
    ASSERT_EQ(changes[i], std::make_pair(paths[i], std::string("invalid"))) << i;
  }
  // The requests are answered 256 to a turn of the service's loop, and each
  // turn's changes go out together.
  EXPECT_LE(client.signalCountUnder(root()), 10000u / 256 + 1);
}

TEST_F(Finderd, MenusFollowTheSelectionAndPinEndsInFinalBadges) {
  const std::string plain = file("a.txt");
  const std::string pinned = file("b.txt", "pinned");
  FinderdClient client;
  const std::vector<MenuEntry> forPlain = client.menu({plain});
  ASSERT_FALSE(forPlain.empty()) << session_->log();
  EXPECT_EQ(forPlain[0], (MenuEntry{"Brindle Vault", "", true, -1}));
  std::map<std::string, MenuEntry> byAction;
  for (size_t i = 1; i < forPlain.size(); ++i) {
    EXPECT_EQ(forPlain[i].parent, 0);
    byAction[forPlain[i].action] = forPlain[i];
  }
  EXPECT_TRUE(byAction.at(kPin).enabled);
  EXPECT_FALSE(byAction.contains("unpinSelectedFiles:"));
  EXPECT_TRUE(byAction.contains("fastCopyToBrindleVault:"));
  // Every kind of menu is the same menu.
  EXPECT_EQ(client.menu({plain}, 3), forPlain);
  EXPECT_EQ(client.menu({plain}, 77), forPlain);

  auto actions = [](const std::vector<MenuEntry>& entries) {
    std::vector<std::string> out;
    for (const MenuEntry& entry : entries) {
      out.push_back(entry.action + (entry.enabled ? "" : " (disabled)"));
    }
    return out;
  };
  EXPECT_EQ(actions(client.menu({pinned})),
            (std::vector<std::string>{
                "", "unpinSelectedFiles:", "fastCopyToBrindleVault:", "fastMoveToBrindleVault:"}));
  EXPECT_EQ(actions(client.menu({plain, pinned})),
            (std::vector<std::string>{"", kPin, "unpinSelectedFiles:", "fastCopyToBrindleVault:",
                                      "fastMoveToBrindleVault:"}));
  // Off the volumes the extension offers only the hand-offs.
  CallResult result;
  EXPECT_EQ(actions(client.menu({"/tmp"}, 0, &result)),
            (std::vector<std::string>{"", "fastCopyToBrindleVault:", "fastMoveToBrindleVault:"}));
  EXPECT_TRUE(result.ok()) << result.errorMessage;

  ASSERT_TRUE(client.invoke(kPin, {plain}).ok());
  EXPECT_TRUE(client.waitForBadge(plain, "pinned")) << session_->log();
  // The first change of the pinned item is its "in progress". Not the first
  // change under the root: b.txt's status, set as the test began, reaches the
  // service through the feed after the volume's settle time, and reaches
  // this client too when the service answered its menus sooner than that.
  const auto changes = client.changesUnder(root());
  const auto first = std::find_if(changes.begin(), changes.end(),
                                  [&](const auto& change) { return change.first == plain; });
  ASSERT_NE(first, changes.end());
  EXPECT_EQ(*first, std::make_pair(plain, std::string("in progress")));
  char value[64] = {};
  EXPECT_EQ(getxattr(plain.c_str(), "user.bv.isPinned", value, sizeof value - 1), 6);
  EXPECT_STREQ(value, "pinned");
}

TEST_F(Finderd, AFileNameThatIsNotUtf8WorksEndToEnd) {
  // The bytes ff, fe and e9 as placed here are not valid UTF-8. The hyphen is needed in the
  // literal: a hex escape takes every hex digit that follows, so "\xfe" directly before "caf"
  // would be read as one oversized escape.
  const std::string odd = file("dir/\xff\xfe-caf\xe9.txt");
  FinderdClient client;
  ASSERT_TRUE(client.requestBadges({odd}).ok());
  EXPECT_TRUE(client.waitForBadge(odd, "unpinned")) << session_->log();
  ASSERT_FALSE(client.menu({odd}).empty());
  ASSERT_TRUE(client.invoke(kPin, {odd}).ok());
  EXPECT_TRUE(client.waitForBadge(odd, "pinned"));
}

TEST_F(Finderd, ObservationsAreCountedPerClientAndEndWhenAClientLeaves) {
  const std::string both = root();
  const std::string onlyFirst = root() + "/first";
  const std::string onlySecond = root() + "/second";
  std::filesystem::create_directories(onlyFirst);
  std::filesystem::create_directories(onlySecond);
  auto first = std::make_unique<FinderdClient>();
  FinderdClient second;
  ASSERT_TRUE(first->observe(both, true).ok());
  ASSERT_TRUE(first->observe(onlyFirst, true).ok());
  ASSERT_TRUE(second.observe(both, true).ok());
  ASSERT_TRUE(second.observe(onlySecond, true).ok());
  // The second client has not begun this directory, so the call succeeds without taking away the
  // first client's observation.
  ASSERT_TRUE(second.observe(onlyFirst, false).ok()) << "ending another's observation: nothing";
  // Calls of one client are served in order: once this is answered, the
  // observations above have reached the extension.
  ASSERT_FALSE(second.introspect().empty());
  // The five calls name three different directories. The root is begun by both clients but reaches
  // the extension once, which gives 3 and not 4.
  ASSERT_TRUE(second.waitFor([&] {
    return session_->logCount("Beginning to observe directory: ") == 3;
  })) << session_->log();

  // Leaving without ending anything must end both of the first client's observations. Its own
  // directory has no other observer and is let go; the root still has the second client.
  first->close();
  ASSERT_TRUE(second.waitFor([&] {
    return session_->logCount("Ending observation of directory: " + onlyFirst) == 1;
  })) << session_->log();
  // The member has to be named through `this`: inside its own initializer, `file` already means
  // the variable being declared.
  const std::string file = this->file("second/x");
  // A full exchange with the service after the departure gives a wrongly ended root time to show
  // up in the log before the count is checked.
  ASSERT_TRUE(second.requestBadges({file}).ok());
  EXPECT_TRUE(second.waitForBadge(file, "unpinned"));
  EXPECT_EQ(session_->logCount("Ending observation of directory: "), 1u)
      << "the shared directory stays observed for the second client";

  ASSERT_TRUE(second.observe(both, false).ok());
  // The line break ends the match. The root is a prefix of the first client's directory, whose
  // ending is already logged, so without it the count would be 1 before the root was ever let go.
  EXPECT_TRUE(second.waitFor([&] {
    return session_->logCount("Ending observation of directory: " + both + "\n") == 1;
  })) << session_->log();
}

TEST_F(Finderd, TheNextCallStartsAFreshServiceAfterAKillOrATerm) {
  const std::string path = file("a.txt");
  // The service that `next` starts in the SIGKILL round is still running when the SIGTERM round
  // begins and is the one stopped there.
  for (const int signo : {SIGKILL, SIGTERM}) {
    FinderdClient client;
    ASSERT_TRUE(client.requestBadges({path}).ok());
    ASSERT_TRUE(client.waitForBadge(path, "unpinned"));
    const pid_t before = client.servicePid();
    ASSERT_GT(before, 0);
    ASSERT_TRUE(session_->stopService(signo)) << signo;
    FinderdClient next;
    ASSERT_TRUE(next.requestBadges({path}).ok()) << signo;
    EXPECT_TRUE(next.waitForBadge(path, "unpinned"));
    // A different process id shows that the answer came from a new process and not from one that
    // outlived the signal.
    EXPECT_NE(next.servicePid(), before);
  }
  // SIGTERM ended the second in order.
  EXPECT_EQ(session_->logCount("bv-finderd: stopping"), 1u) << session_->log();
}

TEST_F(Finderd, BadInputIsRefusedWithAClearErrorAndChangesNothing) {
  const std::string good = file("good.txt");
  const std::string invalid = "org.freedesktop.DBus.Error.InvalidArgs";
  // One path more than a call may carry. Each is valid by itself, so the number alone is the
  // reason for the refusal.
  std::vector<std::string> tooMany(65537, good);
  struct Case {
    const char* what;
    std::function<CallResult(FinderdClient&)> call;
    std::string errorName;
    std::string message;
  };
  // Where a case names two paths, the first is good and the second bad: the message must give the
  // index of the bad one, and the good one must not be served either. The long path is a slash and
  // 4095 letters, 4096 bytes, one over the limit. The NUL case gives its literal's length
  // explicitly, as the string would otherwise end before the NUL.
  const std::vector<Case> cases = {
      {"relative path",
       [&](FinderdClient& c) {
         return c.requestBadges({good, "docs/a.txt"});
       },
       invalid, "paths[1]: the path is not absolute"},
      {"empty path", [&](FinderdClient& c) { return c.requestBadges({""}); }, invalid,
       "paths[0]: the path is empty"},
      {"NUL byte",
       [&](FinderdClient& c) { return c.requestBadges({good + std::string("\0x", 2)}); }, invalid,
       "paths[0]: the path holds a NUL byte"},
      {"dot-dot out of the volume",
       [&](FinderdClient& c) {
         return c.requestBadges({good, root() + "/../outside"});
       },
       invalid, "paths[1]: the path holds a \".\" or \"..\" component"},
      {"dot inside", [&](FinderdClient& c) { return c.invoke(kPin, {root() + "/./good.txt"}); },
       invalid, "selection[0]: the path holds a \".\" or \"..\" component"},
      {"dot-dot at the end", [&](FinderdClient& c) { return c.observe(root() + "/..", true); },
       invalid, "directory: the path holds a \".\" or \"..\" component"},
      {"too long",
       [&](FinderdClient& c) { return c.requestBadges({"/" + std::string(4095, 'a')}); }, invalid,
       "paths[0]: the path is longer than 4095 bytes"},
      {"flood", [&](FinderdClient& c) { return c.requestBadges(tooMany); }, invalid,
       "paths: more than 65536 paths in one call"},
      {"empty selection", [&](FinderdClient& c) { return c.invoke(kPin, {}); }, invalid,
       "selection: an action needs at least one selected item"},
      {"unknown action", [&](FinderdClient& c) { return c.invoke("formatDisk:", {good}); },
       "org.freedesktop.DBus.Error.UnknownMethod",
       "action: the extension has no action \"formatDisk:\""},
      {"relative selection", [&](FinderdClient& c) { return c.invoke(kPin, {"good.txt"}); },
       invalid, "selection[0]: the path is not absolute"},
      {"relative directory", [&](FinderdClient& c) { return c.observe("docs", true); }, invalid,
       "directory: the path is not absolute"},
  };
  // One connection makes all the calls, so the test also shows that a refusal leaves the client
  // able to go on.
  FinderdClient client;
  for (const Case& c : cases) {
    const CallResult result = c.call(client);
    EXPECT_EQ(result.errorName, c.errorName) << c.what;
    EXPECT_EQ(result.errorMessage, c.message) << c.what;
  }
  // Nothing was asked for, nothing pinned: the one request below is the
  // first answer the client sees.
  ASSERT_TRUE(client.requestBadges({good}).ok());
  ASSERT_TRUE(client.waitForBadge(good, "unpinned"));
  // Several refused calls held good.txt beside a bad path. Had any of them been served in part,
  // there would be more than this one change.
  EXPECT_EQ(client.changesUnder(root()).size(), 1u);
  // The refused observations were turned away before they reached the extension, which logs each
  // directory it begins to observe.
  EXPECT_EQ(session_->logCount("Beginning to observe directory: "), 0u);
}

TEST_F(Finderd, InvokePerformsOnlyAnActionTheMenuOffersEnabledForTheSelection) {
  const std::string plain = file("plain.txt");
  TempDir elsewhere;
  // This file really exists, so the refusal is due to its place outside the volumes and not to a
  // missing item.
  const std::string offVolume = elsewhere.path() + "/off.txt";
  std::ofstream(offVolume) << "x";
  const std::string denied = "org.freedesktop.DBus.Error.AccessDenied";
  const std::string notOffered = " is not offered for this selection";
  struct Case {
    const char* what;
    std::string action;
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"pin off the volumes (only the hand-offs are offered)", kPin, offVolume,
       "action: \"pinSelectedFiles:\"" + notOffered},
      {"unpin an unpinned file", "unpinSelectedFiles:", plain,
       "action: \"unpinSelectedFiles:\"" + notOffered},
      {"reset an unpinned file", "resetPinningForSelectedFiles:", plain,
       "action: \"resetPinningForSelectedFiles:\"" + notOffered},
  };
  FinderdClient client;
  // The client shows the file: any change of its badge would reach it.
  ASSERT_TRUE(client.requestBadges({plain}).ok());
  ASSERT_TRUE(client.waitForBadge(plain, "unpinned")) << session_->log();
  for (const Case& c : cases) {
    const CallResult result = client.invoke(c.action, {c.path});
    EXPECT_EQ(result.errorName, denied) << c.what;
    EXPECT_EQ(result.errorMessage, c.message) << c.what;
  }
  // Nothing was done: no attribute off the volume, no change on it.
  char value[64] = {};
  // A negative result means the attribute is not there: the refused pin left no trace on the file.
  EXPECT_LT(getxattr(offVolume.c_str(), "user.bv.isPinned", value, sizeof value - 1), 0);
  // The answer to this call comes after whatever the service sent this client before it.
  // Dispatching what is queued then makes the count below complete for the refused calls.
  ASSERT_FALSE(client.introspect().empty());
  client.dispatchQueued();
  EXPECT_EQ(client.changesUnder(root()).size(), 1u) << "only the answer to the request";

  // What the menu offers enabled is done.
  ASSERT_TRUE(client.invoke(kPin, {plain}).ok());
  EXPECT_TRUE(client.waitForBadge(plain, "pinned"));
}

TEST_F(Finderd, ObservationsAreBoundedPerClientAndInAll) {
  const size_t perClient = bus::kMaxObservationsPerClient;
  // With the limits that the messages below quote, 8192 in all and 1024 for a client, this is 8
  // clients, which together fill the total exactly.
  const size_t clients = bus::kMaxObservations / perClient;
  // Directories of `prefix` numbered from 0, begun by `client`; "" or why
  // not every call was accepted. At most 100 calls wait at once: the bus
  // refuses more from one client.
  auto observeMany = [](FinderdClient& client, const std::string& prefix, size_t count) {
    std::vector<std::shared_ptr<PendingCall>> calls;
    // The outer loop has no step of its own; the inner one advances `begun` to the end of the
    // wave. For 1024 directories the waves end at 100, 200 and so on to 1000, and the last one at
    // 1024.
    for (size_t begun = 0; begun < count;) {
      for (const size_t wave = std::min(count, begun + 100); begun < wave; ++begun) {
        calls.push_back(client.observeAsync(prefix + "-" + std::to_string(begun)));
      }
      if (!client.waitFor([&] {
            // The calls of earlier waves are tested again but are done already, so the wait is in
            // effect for the newest wave.
            return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c->done; });
          })) {
        return std::string("no answer");
      }
    }
    for (const auto& c : calls) {
      if (!c->result.ok()) {
        return c->result.errorName + ": " + c->result.errorMessage;
      }
    }
    return std::string();
  };
  std::vector<std::unique_ptr<FinderdClient>> observers;
  for (size_t i = 0; i < clients; ++i) {
    observers.push_back(std::make_unique<FinderdClient>());
    ASSERT_EQ(observeMany(*observers.back(), root() + "/c" + std::to_string(i), perClient), "")
        << i;
  }
  FinderdClient& first = *observers.front();
  const std::string one = root() + "/c0-1";
  // Both limits are reached at this point. The expected message is the one about this client,
  // which it can act on itself by ending a directory.
  CallResult refused = first.observe(root() + "/one-more", true);
  EXPECT_EQ(refused.errorName, kLimits);
  EXPECT_EQ(refused.errorMessage,
            "directory: this client observes 1024 directories already; end one first");
  EXPECT_TRUE(first.observe(one, true).ok()) << "a directory begun again costs nothing";
  // The directory has been begun twice by now, so it is ended twice, once for each begin, before
  // the test counts on the free place.
  ASSERT_TRUE(first.observe(one, false).ok());
  ASSERT_TRUE(first.observe(one, false).ok());
  // This also fills the total again, which the refusal of the late client below depends on.
  EXPECT_TRUE(first.observe(root() + "/one-more", true).ok()) << "ending one makes room";

  FinderdClient late;
  refused = late.observe(root() + "/late", true);
  EXPECT_EQ(refused.errorName, kLimits);
  EXPECT_EQ(refused.errorMessage,
            "directory: 8192 directories are observed already; ask again later");
  // A client that leaves takes its observations along.
  const std::string firstName = first.uniqueName();
  first.close();
  // The bus gives up the name when it sees the connection close. Waiting for that keeps the next
  // call from racing with the departure.
  ASSERT_TRUE(late.waitFor([&] { return !late.nameHasOwner(firstName); }));
  EXPECT_TRUE(late.observe(root() + "/late", true).ok());
}

TEST_F(Finderd, ABadgeFloodIsHeldToItsClientsBudgetAndServedInTurnWithOtherClients) {
  const std::string shown = file("shown.txt");
  const size_t perCall = bus::kMaxPathsPerCall;
  // The scenario is built on this ratio: two full calls use up a client's budget exactly, so a
  // third must be refused.
  ASSERT_EQ(static_cast<size_t>(bus::kMaxWaitingBadgeRequestsPerClient), 2 * perCall);
  FinderdClient leaving;
  FinderdClient flooding;
  FinderdClient other;
  // Starts the service before the flood, since its process id is needed to hold it still.
  ASSERT_FALSE(other.introspect().empty());
  const pid_t service = other.servicePid();
  ASSERT_GT(service, 0);
  // The service is held still while the calls line up, so that it meets
  // them in this order however fast it serves them: two clients fill their
  // budgets (and with them the service's total), one asks for more, one
  // leaves with its requests waiting, then a third asks for a menu and a
  // badge.
  ASSERT_EQ(kill(service, SIGSTOP), 0);
  std::vector<std::shared_ptr<PendingCall>> flood;
  for (int i = 0; i < 2; ++i) {
    leaving.requestBadgesAsync(missingPaths(root() + "/l" + std::to_string(i), perCall));
  }
  // The service is stopped and cannot answer, so this cannot be waiting for it. It makes sure the
  // calls sent so far are on the bus before the next client sends its own; without it the order of
  // arrival would be open.
  ASSERT_TRUE(leaving.roundTrip());
  for (int i = 0; i < 3; ++i) {
    flood.push_back(
        flooding.requestBadgesAsync(missingPaths(root() + "/f" + std::to_string(i), perCall)));
  }
  ASSERT_TRUE(flooding.roundTrip());
  const std::string leavingName = leaving.uniqueName();
  leaving.close();
  // The departure, too, has to be on its way to the service before the third client's calls, for
  // its requests are what makes room for them.
  ASSERT_TRUE(other.waitFor([&] { return !other.nameHasOwner(leavingName); }));
  const auto menu = other.menuAsync({shown});
  const auto one = other.requestBadgesAsync({shown});
  // A full call on top of the flood fits the service's total only if the requests of the client
  // that left no longer count.
  const auto more = other.requestBadgesAsync(missingPaths(root() + "/o", perCall));
  ASSERT_TRUE(other.roundTrip());
  ASSERT_EQ(kill(service, SIGCONT), 0);

  ASSERT_TRUE(other.waitFor([&] {
    return menu->done && one->done && more->done && other.badgeFor(shown).has_value();
  })) << session_->log();
  EXPECT_TRUE(menu->result.ok()) << menu->result.errorMessage;
  EXPECT_TRUE(one->result.ok()) << one->result.errorMessage;
  EXPECT_TRUE(more->result.ok()) << "the requests of a client that left are dropped: "
                                 << more->result.errorMessage;
  ASSERT_TRUE(flooding.waitFor([&] { return flood[2]->done; }));
  EXPECT_EQ(flood[2]->result.errorName, kLimits);
  EXPECT_EQ(flood[2]->result.errorMessage,
            "more than 131072 badge requests of this client are waiting; ask again later");
  EXPECT_TRUE(flood[0]->result.ok() && flood[1]->result.ok());

  // Every message of the service carries the next serial: the other client
  // was answered while the flood, accepted before its calls, still waited.
  ASSERT_TRUE(flooding.waitFor([&] { return flooding.changes().size() >= 2 * perCall; },
                               std::chrono::seconds(100)));
  // The later of the two answers to the other client, the menu's reply or the badge's signal, so
  // the check below holds for both.
  const uint64_t answered = std::max(menu->answerCookie, other.cookieFor(shown));
  // The flood's second call was accepted before the menu was answered, so its requests were
  // already waiting. The flood's last signal coming after both answers then shows that the service
  // did not work the flood off first.
  EXPECT_LT(flood[1]->answerCookie, menu->answerCookie);
  EXPECT_GT(flooding.lastSignalCookie(), answered);
}

// The titles of a menu's entries below its top item.
std::vector<std::string> titles(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const MenuEntry& entry : menu) {
    if (entry.parent >= 0) {
      out.push_back(entry.title);
    }
  }
  return out;
}

// A volume whose filesystem stops answering holds only its own items: the
// other volume's badges and menus are answered (the bounds below guard
// against a hang, they measure nothing), the stopped volume's items are
// answered unknown (no badge, no pinning commands) and asked again once it
// answers. A service killed while its threads wait in the stopped
// filesystem leaves its name at once, so that a new one can start.
TEST_F(Finderd, AStoppedVolumeHoldsOnlyItsOwnItems) {
  stoppedVolumeScenario(false);
}

TEST_F(Finderd, AServiceKilledWhileAVolumeIsStoppedLeavesItsNameAtOnce) {
  stoppedVolumeScenario(true);
}

void Finderd::stoppedVolumeScenario(bool thenKill) {
  // Threads stay in the stopped filesystem until the end: the service that
  // is started last cannot look for leaks.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string savedAsan = asan != nullptr ? asan : "";
  setenv("ASAN_OPTIONS",
         (savedAsan.empty() ? "" : savedAsan + ":").append("detect_leaks=0").c_str(), 1);
  struct RestoreAsan {
    std::string saved;
    bool had;
    ~RestoreAsan() { had ? setenv("ASAN_OPTIONS", saved.c_str(), 1) : unsetenv("ASAN_OPTIONS"); }
  } restoreAsan{savedAsan, asan != nullptr};
  session_.reset();
  session_.emplace(BV_FINDERD_SERVICE_DIR);
  ASSERT_TRUE(session_->ok());

  vaultfs::VaultMountOptions options;
  options.delay = std::chrono::milliseconds(20);
  VaultMount stopped(options);
  ASSERT_EQ(stopped.mount(), "");
  const auto make = [](const std::filesystem::path& path, const char* status) {
    std::ofstream(path) << "x";
    if (status != nullptr) {
      EXPECT_EQ(setxattr(path.c_str(), "user.bv.isPinned", status, std::strlen(status), 0), 0);
    }
    return path.string();
  };
  const std::string first = make(stopped.path("first.txt"), nullptr);
  const std::string held = make(stopped.path("held.txt"), "pinned");
  const std::string last = make(stopped.path("last.txt"), "pinned");
  const std::string healthy = file("docs/healthy.txt", "pinned");
  const std::string other = file("docs/other.txt");

  FinderdClient client;
  FinderdClient asker;
  ASSERT_TRUE(client.waitFor([&] {
    const std::vector<std::string> dirs = client.observedDirectories();
    return std::find(dirs.begin(), dirs.end(), stopped.root().string()) != dirs.end();
  })) << session_->log();
  // The asker makes no contact before the stop: a feed event of the items
  // made above, read before it, would reach every client that had asked
  // about their directory, and be taken for an answer.
  ASSERT_TRUE(client.requestBadges({first}).ok());
  ASSERT_TRUE(client.waitForBadge(first, "unpinned")) << session_->log();
  const pid_t service = client.servicePid();
  ASSERT_GT(service, 0);

  testing::ResumeOnExit resume{stopped.pid()};
  ASSERT_TRUE(testing::stopProcess(stopped.pid()));
  const auto stuckBadge = asker.requestBadgesAsync({held});
  const auto stuckMenu = asker.menuAsync({held});
  const auto menu = client.menuAsync({healthy});
  ASSERT_TRUE(client.waitFor([&] { return menu->done; }, std::chrono::seconds(5)))
      << session_->log();
  EXPECT_TRUE(menu->result.ok()) << menu->result.errorMessage;
  const std::vector<std::string> fastOnly = {"Fast Copy To...", "Fast Move To..."};
  std::vector<std::string> pinnedMenu = {"Unpin"};
  pinnedMenu.insert(pinnedMenu.end(), fastOnly.begin(), fastOnly.end());
  EXPECT_EQ(titles(client.menu({healthy})), pinnedMenu);
  ASSERT_TRUE(client.requestBadges({other}).ok());
  EXPECT_TRUE(
      client.waitFor([&] { return client.badgeFor(other) == "unpinned"; }, std::chrono::seconds(5)))
      << session_->log();
  // The stopped volume's items: unknown.
  ASSERT_TRUE(
      asker.waitFor([&] { return stuckMenu->done && stuckBadge->done; }, std::chrono::seconds(5)));
  EXPECT_EQ(titles(asker.menu({held})), fastOnly);
  asker.dispatchQueued();
  EXPECT_FALSE(asker.badgeFor(held)) << "an item of a silent volume gets no badge";
  const std::string silent =
      "Volume at " + stopped.root().string() + " does not answer; its items are answered unknown";
  EXPECT_EQ(session_->logCount(silent), 1u) << session_->log();

  // A volume mounted meanwhile is asked and served: the rescan's probe of it
  // touches nothing of the stopped one (closing even a copy of the stopped
  // volume's feed would wait for that filesystem). A tmpfs mounted from
  // "brindleVault": nothing of the test itself must look at the stopped
  // volume's mount.
  TempDir laterDir;
  const std::string later = laterDir.path();
  ASSERT_EQ(::mount(kBrindleVaultMountedFrom, later.c_str(), "tmpfs", 0, "size=1m"), 0);
  struct Unmount {
    std::string point;
    ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
  } unmountLater{later};
  EXPECT_TRUE(client.waitFor(
      [&] {
        const std::vector<std::string> dirs = client.observedDirectories();
        return std::find(dirs.begin(), dirs.end(), later) != dirs.end();
      },
      std::chrono::seconds(10)))
      << session_->log();

  // Answering again, the volume has its items asked again.
  ASSERT_EQ(kill(stopped.pid(), SIGCONT), 0);
  EXPECT_TRUE(asker.waitForBadge(held, "pinned")) << session_->log();
  // The badge may come first, by the feed or the monitor, ahead of the
  // worker's word that the volume answers.
  const std::string answers = "Volume at " + stopped.root().string() + " answers again";
  EXPECT_TRUE(
      client.waitFor([&] { return session_->logCount(answers) > 0; }, std::chrono::seconds(5)));
  EXPECT_EQ(session_->logCount(answers), 1u) << session_->log();

  if (!thenKill) {
    return;
  }
  // Stopped again with the service's reads in it (the feed's, a badge's),
  // the service is killed: its name is free at once.
  ASSERT_TRUE(testing::stopProcess(stopped.pid()));
  ASSERT_TRUE(asker.requestBadges({last}).ok());
  ASSERT_TRUE(
      client.waitFor([&] { return session_->logCount(silent) == 2; }, std::chrono::seconds(5)))
      << session_->log();
  ASSERT_EQ(kill(service, SIGKILL), 0);
  EXPECT_TRUE(
      client.waitFor([&] { return !client.nameHasOwner(kFinderdName); }, std::chrono::seconds(5)))
      << "the killed service still holds its name";
  FinderdClient fresh;
  EXPECT_FALSE(fresh.introspect().empty()) << session_->log();
  EXPECT_NE(fresh.servicePid(), service);
  EXPECT_GT(fresh.servicePid(), 0);
}

// A menu of a large selection is built a slice at a time: another client's
// menu, asked after it, is answered before it.
// Two clients' requests of several slices each, lined up while the service
// was held: each client hears its answers in the order it asked, however
// the slices of both take turns and run ahead on the volume's worker.
TEST_F(Finderd, EachClientHearsTheAnswersOfManySlicesInTheOrderItAsked) {
  FinderdClient first;
  FinderdClient second;
  ASSERT_FALSE(first.introspect().empty());
  const pid_t service = first.servicePid();
  ASSERT_GT(service, 0);
  ASSERT_TRUE(second.roundTrip());
  const std::vector<std::vector<std::string>> asked = {missingPaths(root() + "/first-a", 700),
                                                       missingPaths(root() + "/second", 900),
                                                       missingPaths(root() + "/first-b", 300)};
  ASSERT_EQ(kill(service, SIGSTOP), 0);
  first.requestBadgesAsync(asked[0]);
  ASSERT_TRUE(first.roundTrip());
  second.requestBadgesAsync(asked[1]);
  ASSERT_TRUE(second.roundTrip());
  first.requestBadgesAsync(asked[2]);
  ASSERT_TRUE(first.roundTrip());
  ASSERT_EQ(kill(service, SIGCONT), 0);

  std::vector<std::string> firstAsked = asked[0];
  firstAsked.insert(firstAsked.end(), asked[2].begin(), asked[2].end());
  // The paths of `client`'s answers among `paths`, in the order they came.
  const auto heard = [](const FinderdClient& client, const std::vector<std::string>& paths) {
    const std::set<std::string> wanted(paths.begin(), paths.end());
    std::vector<std::string> out;
    for (const auto& [path, identifier] : client.changes()) {
      if (wanted.count(path) != 0) {
        out.push_back(path);
      }
    }
    return out;
  };
  ASSERT_TRUE(first.waitFor([&] { return heard(first, firstAsked).size() >= firstAsked.size(); },
                            std::chrono::seconds(60)))
      << session_->log();
  ASSERT_TRUE(second.waitFor([&] { return heard(second, asked[1]).size() >= asked[1].size(); },
                             std::chrono::seconds(60)))
      << session_->log();
  EXPECT_EQ(heard(first, firstAsked), firstAsked);
  EXPECT_EQ(heard(second, asked[1]), asked[1]);
  EXPECT_TRUE(heard(first, asked[1]).empty()) << "another client's answers";
}

TEST_F(Finderd, ALargeMenuDoesNotHoldBackAnotherClientsMenu) {
  const std::string shown = file("shown.txt", "pinned");
  const std::vector<std::string> many = missingPaths(root() + "/many", 20000);
  FinderdClient large;
  FinderdClient small;
  ASSERT_FALSE(small.introspect().empty());
  const pid_t service = small.servicePid();
  ASSERT_GT(service, 0);
  // Held still while both calls line up, so that it meets them in order.
  ASSERT_EQ(kill(service, SIGSTOP), 0);
  const auto big = large.menuAsync(many);
  ASSERT_TRUE(large.roundTrip());
  const auto one = small.menuAsync({shown});
  ASSERT_TRUE(small.roundTrip());
  ASSERT_EQ(kill(service, SIGCONT), 0);
  ASSERT_TRUE(small.waitFor([&] { return one->done; }, std::chrono::seconds(60)));
  ASSERT_TRUE(large.waitFor([&] { return big->done; }, std::chrono::seconds(60)));
  EXPECT_TRUE(big->result.ok()) << big->result.errorMessage;
  EXPECT_TRUE(one->result.ok()) << one->result.errorMessage;
  // One connection, one serial: the later call was answered first.
  EXPECT_LT(one->answerCookie, big->answerCookie);
}

// A link on a volume is badged by the item it leads to, as the pinning
// commands act on it: a link to an item elsewhere gets no badge, and nothing
// of that item is read or written.
TEST_F(Finderd, ABadgeRequestForALinkToAnItemOffTheVolumesWritesNothingThere) {
  TempDir elsewhere;
  const std::string target = elsewhere.file("target.txt");
  if (setxattr(target.c_str(), "user.bv.probe", "x", 1, 0) != 0) {
    GTEST_SKIP() << "no user attributes in " << elsewhere.path();
  }
  ASSERT_EQ(removexattr(target.c_str(), "user.bv.probe"), 0);
  const std::string link = root() + "/link-out";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string pinned = file("pinned.txt", "pinned");
  const std::string linkIn = root() + "/link-in";
  ASSERT_EQ(symlink(pinned.c_str(), linkIn.c_str()), 0);
  // Every attribute write or removal on the target is an IN_ATTRIB event.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, target.c_str(), IN_ATTRIB), 0);

  FinderdClient client;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(client.requestBadges({link, linkIn}).ok());
  }
  ASSERT_TRUE(client.waitForBadge(linkIn, "pinned")) << session_->log();
  ASSERT_TRUE(client.roundTrip());
  client.dispatchQueued();
  EXPECT_FALSE(client.badgeFor(link)) << "a link leading off the volume gets no badge";
  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "an attribute of the target was written";
  close(watch);
  char value[64];
  EXPECT_LT(getxattr(target.c_str(), "user.bv.isPinned", value, sizeof value), 0);
}

TEST_F(Finderd, BadgeChangesGoOnlyToTheClientsThatAskedAboutOrObserveTheirItems) {
  const std::string item = file("docs/a.txt");
  const std::string elsewhere = file("other/b.txt");
  FinderdClient asker;
  FinderdClient observer;
  FinderdClient otherDirectory;
  FinderdClient bystander;  // subscribed, never asks
  // The observer asks for no badge; observing the directory is its sole claim to the change made
  // below.
  ASSERT_TRUE(observer.observe(root() + "/docs", true).ok());
  ASSERT_TRUE(otherDirectory.requestBadges({elsewhere}).ok());
  ASSERT_TRUE(otherDirectory.waitForBadge(elsewhere, "unpinned")) << session_->log();
  ASSERT_TRUE(asker.requestBadges({item}).ok());
  ASSERT_TRUE(asker.waitForBadge(item, "unpinned"));

  // The feed tells of a pin.
  ASSERT_EQ(setxattr(item.c_str(), "user.bv.isPinned", "pinned", 6, 0), 0);
  ASSERT_TRUE(asker.waitForBadge(item, "pinned"));
  ASSERT_TRUE(observer.waitForBadge(item, "pinned"));
  // Whatever the service sent the others came before its answer to a later
  // call.
  for (FinderdClient* client : {&otherDirectory, &bystander, &observer}) {
    // The observer is asked as well, although it has its badge already, so that a stray "unpinned"
    // still on its way would be seen by the count below.
    ASSERT_FALSE(client->introspect().empty());
    client->dispatchQueued();
  }
  using Changes = std::vector<std::pair<std::string, std::string>>;
  // Comparing the whole list shows both that its own answer came once and that nothing about the
  // other directory was added.
  EXPECT_EQ(otherDirectory.changesUnder(root()), (Changes{{elsewhere, "unpinned"}}));
  EXPECT_EQ(bystander.changesUnder(root()), Changes{});
  const Changes seen = observer.changesUnder(root());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), std::make_pair(item, std::string("unpinned"))), 0)
      << "another client's answer";
  EXPECT_EQ(asker.changesUnder(root()).front(), std::make_pair(item, std::string("unpinned")));
}

// Nothing posts the companion application's volume notifications here: the
// service sees volumes come and go in the mount table.
TEST_F(Finderd, AVolumeMountedAfterTheStartIsServedAndOneUnmountedIsLetGo) {
  FinderdClient client;
  // The service must be running before the second volume is mounted; otherwise it would find that
  // volume at its start and the test would show nothing about later mounts.
  ASSERT_FALSE(client.introspect().empty()) << session_->log();
  vaultfs::VaultMountOptions options;
  options.delay = std::chrono::milliseconds(20);
  vaultfs::VaultMount later(options);
  ASSERT_EQ(later.mount(), "");
  const std::string pinned = later.path("pinned.txt");
  std::ofstream(pinned) << "x";
  ASSERT_EQ(setxattr(pinned.c_str(), "user.bv.isPinned", "pinned", 6, 0), 0);
  // Reads the directories from the service anew each time, so it can be polled both for the
  // volume's arrival and for its departure.
  const auto observed = [&] {
    const std::vector<std::string> dirs = client.observedDirectories();
    return std::find(dirs.begin(), dirs.end(), later.root().string()) != dirs.end();
  };
  EXPECT_TRUE(client.waitFor(observed)) << session_->log();
  ASSERT_TRUE(client.requestBadges({pinned}).ok());
  EXPECT_TRUE(client.waitForBadge(pinned, "pinned")) << session_->log();

  ASSERT_EQ(later.unmount(), "");
  EXPECT_TRUE(client.waitFor([&] { return !observed(); })) << session_->log();
  const std::vector<std::string> left = client.observedDirectories();
  EXPECT_NE(std::find(left.begin(), left.end(), root()), left.end()) << "the first volume stays";
}

// What a command line printed (standard output and error together), and
// its exit status.
struct Ran {
  int status = -1;
  std::string output;
};
Ran runCommand(const std::string& command) {
  Ran ran;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return ran;
  }
  char buffer[512];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    ran.output.append(buffer, n);
  }
  const int status = pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

bool mounted(const std::string& mountPoint) {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string field;
    for (int index = 0; index < 5 && fields >> field; ++index) {
    }
    if (field == mountPoint) {
      return true;
    }
  }
  return false;
}

// The unmount tests: the volumes in a mount table of their own.
class FinderdUnmount : public Finderd {
 protected:
  void SetUp() override {
    ownMountTable();
    Finderd::SetUp();
  }
};

// The service reads the volume's feed: without a release, the volume is busy.
TEST_F(FinderdUnmount, AnUnmountAnnouncedToTheServiceSucceedsWhileItRuns) {
  FinderdClient client;
  ASSERT_FALSE(client.introspect().empty()) << session_->log();
  ASSERT_TRUE(client.waitFor([&] {
    return session_->logCount("Started pinfeed reader thread for " + root()) > 0;
  })) << session_->log();
  const Ran busy = runCommand("fusermount3 -u " + root());
  EXPECT_NE(busy.status, 0) << "the service's feed keeps the volume busy";

  bool released = false;
  ASSERT_TRUE(client.releaseVolume(root(), &released).ok()) << session_->log();
  EXPECT_TRUE(released);
  const Ran unmounted = runCommand("fusermount3 -u " + root());
  EXPECT_EQ(unmounted.status, 0) << unmounted.output << session_->log();
  EXPECT_TRUE(client.waitFor([&] {
    const std::vector<std::string> dirs = client.observedDirectories();
    return std::find(dirs.begin(), dirs.end(), root()) == dirs.end();
  })) << session_->log();
  // Bad input is refused as for every path.
  const CallResult relative = client.releaseVolume("relative/path");
  EXPECT_EQ(relative.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
}

TEST_F(FinderdUnmount, BvFinderUnmountNamesWhatHoldsTheVolumeAndUnmountsItOnceFree) {
  FinderdClient client;
  ASSERT_FALSE(client.introspect().empty()) << session_->log();
  ASSERT_TRUE(client.waitFor([&] {
    return session_->logCount("Started pinfeed reader thread for " + root()) > 0;
  })) << session_->log();
  const std::string held = file("docs/held.txt");
  const int fd = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const Ran busy = runCommand(std::string(BV_FINDER_BINARY) + " unmount " + root());
  EXPECT_EQ(busy.status, 1) << busy.output;
  EXPECT_NE(busy.output.find(root() + " is busy"), std::string::npos) << busy.output;
  EXPECT_NE(busy.output.find(std::to_string(getpid()) + " ("), std::string::npos) << busy.output;
  EXPECT_NE(busy.output.find("open file " + held), std::string::npos) << busy.output;
  EXPECT_EQ(busy.output.find("bv-finderd"), std::string::npos)
      << "the service let go of the volume: " << busy.output;
  EXPECT_TRUE(mounted(root()));
  close(fd);

  const Ran unmounted = runCommand(std::string(BV_FINDER_BINARY) + " unmount " + root());
  EXPECT_EQ(unmounted.status, 0) << unmounted.output << session_->log();
  EXPECT_NE(unmounted.output.find("unmounted " + root()), std::string::npos) << unmounted.output;
  EXPECT_FALSE(mounted(root()));
  const Ran again = runCommand(std::string(BV_FINDER_BINARY) + " unmount " + root());
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("is not a mount point"), std::string::npos) << again.output;
}

// A filesystem need not end its feeds when it is detached: the service lets
// go of the feed of a volume that left the mount table all the same.
TEST_F(FinderdUnmount, ALazyUnmountDropsTheReaderOfAFeedThatOutlivesTheMount) {
  vaultfs::VaultMountOptions options;
  options.delay = std::chrono::milliseconds(20);
  options.extraArguments = {"--feeds-outlive-detach"};
  vaultfs::VaultMount kept(options);
  ASSERT_EQ(kept.mount(), "");
  const std::string keptRoot = kept.root();
  FinderdClient client;
  ASSERT_FALSE(client.introspect().empty()) << session_->log();
  ASSERT_TRUE(client.waitFor([&] {
    return session_->logCount("Started pinfeed reader thread for " + keptRoot) > 0;
  })) << session_->log();
  const Ran lazy = runCommand("fusermount3 -uz " + keptRoot);
  ASSERT_EQ(lazy.status, 0) << lazy.output;
  // The filesystem ends once the last file of the detached mount is closed:
  // the service's feed.
  EXPECT_TRUE(kept.waitForExit(std::chrono::seconds(20)).has_value()) << session_->log();
  EXPECT_EQ(session_->logCount("Volume at " + keptRoot +
                               " left the mount table; dropping its feed reader"),
            1u)
      << session_->log();
}

TEST_F(Finderd, AStopAsTheSessionEndsIsNotALossOfTheBus) {
  FinderdClient client;
  ASSERT_FALSE(client.introspect().empty());
  const pid_t service = client.servicePid();
  ASSERT_GT(service, 0);
  // The bus started the service, so it is not a child of the test and waitpid cannot be used. A
  // pidfd becomes readable when the process ends, and it stays tied to this process even if the
  // number is used again. It is opened while the service is certainly alive.
  const int exited = static_cast<int>(syscall(SYS_pidfd_open, service, 0));
  ASSERT_GE(exited, 0);
  // As when the session ends: SIGTERM for the service and the bus at once.
  // Held still meanwhile, the service meets both when it runs again.
  ASSERT_EQ(kill(service, SIGSTOP), 0);
  // A stopped process does not act on SIGTERM; the signal stays pending until SIGCONT, by which
  // time the bus is gone as well.
  ASSERT_EQ(kill(service, SIGTERM), 0);
  client.close();
  session_->stopBus();
  ASSERT_EQ(kill(service, SIGCONT), 0);
  pollfd end = {exited, POLLIN, 0};
  // poll gives 1 once the process has ended and 0 if 20 seconds pass first.
  ASSERT_EQ(poll(&end, 1, 20000), 1) << "the service did not end";
  close(exited);
  EXPECT_EQ(session_->logCount("bv-finderd: stopping"), 1u) << session_->log();
  EXPECT_EQ(session_->logCount("lost the session bus"), 0u) << session_->log();
}

// At logout the session bus goes away first: the service ends in order and
// says so in one default-level line, with no error.
TEST_F(Finderd, TheSessionBusGoingAwayEndsTheServiceInOrderWithoutAnError) {
  FinderdClient client;
  ASSERT_EQ(client.badges().size(), 5u) << session_->log();  // started all the way
  const pid_t service = client.servicePid();
  ASSERT_GT(service, 0);
  const int exited = static_cast<int>(syscall(SYS_pidfd_open, service, 0));
  ASSERT_GE(exited, 0);
  client.close();
  session_->stopBus();
  pollfd end = {exited, POLLIN, 0};
  ASSERT_EQ(poll(&end, 1, 20000), 1) << "the service did not end\n" << session_->log();
  close(exited);
  EXPECT_EQ(session_->logCount("] error: "), 0u) << session_->log();
  EXPECT_EQ(session_->logCount("] default: bv-finderd: the session bus closed ("), 1u)
      << session_->log();
  EXPECT_EQ(session_->logCount("bv-finderd: stopping"), 0u) << session_->log();
}

// The service is found by its program's name, as pgrep, killall, top and a
// session's process list look for it; its threads have names of their own.
TEST_F(Finderd, TheProcessIsNamedAfterItsProgramAndItsThreadsAfterTheirWork) {
  FinderdClient client;
  ASSERT_EQ(client.badges().size(), 5u) << session_->log();  // every thread has started
  const pid_t service = client.servicePid();
  ASSERT_GT(service, 0);
  const std::string proc = "/proc/" + std::to_string(service);
  EXPECT_EQ(readFile(proc + "/comm"), "bv-finderd\n");
  std::set<std::string> threads;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task")) {
    threads.insert(readFile(task.path() / "comm"));
  }
  EXPECT_TRUE(threads.contains("bv.finderd.bus\n")) << ::testing::PrintToString(threads);
  EXPECT_TRUE(threads.contains("bv.dbus\n")) << ::testing::PrintToString(threads);
  // Among the services of other tests running at once.
  FILE* pgrep = popen("pgrep -x bv-finderd", "r");
  ASSERT_NE(pgrep, nullptr);
  std::set<pid_t> found;
  for (int pid = 0; std::fscanf(pgrep, "%d", &pid) == 1;) {
    found.insert(pid);
  }
  pclose(pgrep);
  EXPECT_TRUE(found.contains(service)) << ::testing::PrintToString(found);
}

TEST_F(Finderd, BadgesAreRenderedAtEverySizeAndInstalledAsThemeIcons) {
  FinderdClient client;
  const auto badges = client.badges();
  ASSERT_EQ(badges.size(), 5u) << session_->log();
  const auto& pinned = badges.at("pinned");
  EXPECT_EQ(pinned.label, "pinned");
  EXPECT_EQ(pinned.iconName, "emblem-bv-pinned");
  // The badge's id has a space where its icon name has a hyphen, so the one cannot simply be
  // appended to form the other.
  EXPECT_EQ(badges.at("parent pinned").iconName, "emblem-bv-parent-pinned");
  for (const uint32_t size : {16u, 22u, 32u, 48u, 64u, 128u, 256u}) {
    ASSERT_TRUE(pinned.pngBySize.contains(size)) << size;
    const std::string png = readFile(pinned.pngBySize.at(size));
    // Fatal, because the bytes of the header are indexed below.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // A PNG holds its width as four big-endian bytes at offsets 16 to 19. The lower two suffice
    // for these sizes: 256 is 1 in byte 18 and 0 in byte 19, so 1 << 8 | 0. The casts keep a
    // signed char from spreading its sign bit.
    EXPECT_EQ(
        static_cast<uint32_t>(static_cast<uint8_t>(png[19]) | static_cast<uint8_t>(png[18]) << 8),
        size);
    const std::string themed = session_->dir("data") + "/icons/hicolor/" + std::to_string(size) +
                               "x" + std::to_string(size) + "/emblems/emblem-bv-pinned.png";
    // The themed copy must match byte for byte. A missing file reads as empty and fails, since
    // `png` is known not to be empty.
    EXPECT_EQ(readFile(themed), png) << themed;
  }
}

// Whether `png` is a whole PNG of size x size pixels: the signature, the
// header's width and height, and the end chunk last.
bool wholePng(const std::string& png, uint32_t size) {
  // The closing chunk of a PNG: a length of zero, the type and its checksum. The explicit length
  // of 12 keeps the leading NUL bytes, at which a plain literal would end.
  static const std::string kEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  auto be32 = [&png](size_t at) {
    uint32_t value = 0;
    // The first byte is the most significant: 00 00 01 00 gives 256.
    for (size_t i = 0; i < 4; ++i) {
      value = value << 8 | static_cast<uint8_t>(png[at + i]);
    }
    return value;
  };
  // The length is tested first, and the rest depends on it: the signature and header chunk take 8
  // + 25 = 33 bytes and the closing chunk 12, so a shorter file is refused before any offset is
  // read or subtracted. A file cut off while being written fails the last comparison.
  return png.size() > 33 + kEnd.size() && png.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 &&
         png.compare(12, 4, "IHDR") == 0 && be32(16) == size && be32(20) == size &&
         png.compare(png.size() - kEnd.size(), kEnd.size(), kEnd) == 0;
}

// The service takes its name before it draws its badge images; a read of
// the Badges property that starts it (Get, or GetAll of the interface) is
// answered once every image it names is written whole.
TEST_F(Finderd, TheBadgesReadThatStartsTheServiceNamesOnlyWholeImages) {
  for (const char* member : {"Get", "GetAll"}) {
    SCOPED_TRACE(member);
    // Each round needs a session in which nothing has run yet, so that the property read below is
    // the very call that starts the service.
    session_.reset();
    session_.emplace(BV_FINDERD_SERVICE_DIR);
    ASSERT_TRUE(session_->ok());
    sd_bus* bus = nullptr;
    // Opens a new connection in each round. A shared default connection could still belong to the
    // bus of the round before.
    ASSERT_GE(sd_bus_open_user(&bus), 0);
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};
    const bool all = std::strcmp(member, "GetAll") == 0;
    const int r =
        all ? sd_bus_call_method(bus, kFinderdName, kFinderdPath, "org.freedesktop.DBus.Properties",
                                 "GetAll", &error, &reply, "s", kFinderdInterface)
            : sd_bus_call_method(bus, kFinderdName, kFinderdPath, "org.freedesktop.DBus.Properties",
                                 "Get", &error, &reply, "ss", kFinderdInterface, "Badges");
    ASSERT_GE(r, 0) << (error.message != nullptr ? error.message : "") << session_->log();
    sd_bus_error_free(&error);
    // GetAll: find the entry "Badges" among the properties.
    std::set<std::string> names;
    if (all) {
      ASSERT_GT(sd_bus_message_enter_container(reply, 'a', "{sv}"), 0);
      // On "Badges" the loop leaves with the reader inside the entry, right before its value. The
      // reply to Get begins with the same kind of value, so the code after this block serves both.
      // Other entries are skipped and left properly, or the next one could not be entered.
      while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* name = nullptr;
        ASSERT_GE(sd_bus_message_read(reply, "s", &name), 0);
        names.insert(name);
        if (std::strcmp(name, "Badges") == 0) {
          break;
        }
        ASSERT_GE(sd_bus_message_skip(reply, "v"), 0);
        ASSERT_GE(sd_bus_message_exit_container(reply), 0);
      }
      // The loop stops at "Badges", so this set is complete only when "ObservedDirectories" comes
      // before it in the reply.
      EXPECT_EQ(names, (std::set<std::string>{"ObservedDirectories", "Badges"}));
    }
    ASSERT_GT(sd_bus_message_enter_container(reply, 'v', "a{s(ssa{us})}"), 0);
    ASSERT_GT(sd_bus_message_enter_container(reply, 'a', "{s(ssa{us})}"), 0);
    size_t badges = 0;
    size_t images = 0;
    // Entering gives 0 at the end of the array, which ends the loop; the same holds for the read
    // of size and path further down.
    while (sd_bus_message_enter_container(reply, 'e', "s(ssa{us})") > 0) {
      const char* id = nullptr;
      const char* label = nullptr;
      const char* icon = nullptr;
      ASSERT_GE(sd_bus_message_read(reply, "s", &id), 0);
      ASSERT_GT(sd_bus_message_enter_container(reply, 'r', "ssa{us}"), 0);
      ASSERT_GE(sd_bus_message_read(reply, "ss", &label, &icon), 0);
      ++badges;
      ASSERT_GT(sd_bus_message_enter_container(reply, 'a', "{us}"), 0);
      uint32_t size = 0;
      const char* path = nullptr;
      while (sd_bus_message_read(reply, "{us}", &size, &path) > 0) {
        // The image is read as soon as its path has been taken from the reply, with no waiting or
        // retry, so one that was named before it was finished would be caught.
        EXPECT_TRUE(wholePng(readFile(path), size)) << path;
        ++images;
      }
      // Leaves the containers from the inside out: the array of images, the structure, then the
      // badge's entry.
      ASSERT_GE(sd_bus_message_exit_container(reply), 0);
      ASSERT_GE(sd_bus_message_exit_container(reply), 0);
      ASSERT_GE(sd_bus_message_exit_container(reply), 0);
    }
    EXPECT_EQ(badges, 5u);
    // Five badges at seven sizes each. The counts also rule out a reply with empty arrays, for
    // which the loops would check nothing.
    EXPECT_EQ(images, 35u);
    // The strings read above point into the message, so it is released after their last use.
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
  }
}

// gdbus (GLib's D-Bus) speaks the interface too: nothing in it depends on
// the service's own binding.
TEST_F(Finderd, AClientOfAnotherDBusLibrarySpeaksTheInterface) {
  if (system("command -v gdbus >/dev/null 2>&1") != 0) {
    if (VaultMount::fuseRequired()) {
      FAIL() << "gdbus is not installed (scripts/install-deps installs libglib2.0-bin)";
    }
    GTEST_SKIP() << "gdbus is not installed (scripts/install-deps installs libglib2.0-bin)";
  }
  const std::string path = file("g.txt");
  // Runs through a shell, which finds the session's bus through the environment. Error output is
  // merged in because refusals are looked for in the same text, and a call that fails is therefore
  // told by its output, not by an exit status.
  auto gdbus = [](const std::string& arguments) {
    const std::string command =
        "gdbus call --session --dest kesto.BrindleVault.FinderSync "
        "--object-path /kesto/BrindleVault/FinderSync " +
        arguments + " 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      std::array<char, 4096> buffer{};
      while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        output += buffer.data();
      }
      pclose(pipe);
    }
    return output;
  };
  // In GLib's notation b'...' is a byte string with a zero byte added at its end. The path
  // therefore arrives with one trailing zero, and the service has to take it as the same path.
  const std::string menu =
      gdbus("--method kesto.BrindleVault.FinderSync1.GetMenu 0 \"[b'" + path + "']\" \"b''\"");
  EXPECT_NE(menu.find("('Brindle Vault', '', true, -1)"), std::string::npos) << menu;
  EXPECT_NE(menu.find("'pinSelectedFiles:', true, 0)"), std::string::npos) << menu;

  // The watcher shows the file, so the service tells it of the pin.
  FinderdClient watcher;
  ASSERT_TRUE(watcher.requestBadges({path}).ok());
  ASSERT_TRUE(watcher.waitForBadge(path, "unpinned"));
  const std::string invoked = gdbus(
      "--method kesto.BrindleVault.FinderSync1.Invoke "
      "pinSelectedFiles: \"[b'" +
      path + "']\" \"b''\"");
  // An empty tuple is how gdbus prints a reply without values; any error text would make the
  // output differ.
  EXPECT_EQ(invoked, "()\n");
  EXPECT_TRUE(watcher.waitForBadge(path, "pinned"));

  const std::string refused =
      gdbus("--method kesto.BrindleVault.FinderSync1.RequestBadges \"[b'relative']\"");
  EXPECT_NE(refused.find("paths[0]: the path is not absolute"), std::string::npos) << refused;

  const std::string badges =
      gdbus("--method org.freedesktop.DBus.Properties.Get kesto.BrindleVault.FinderSync1 Badges");
  EXPECT_NE(badges.find("emblem-bv-in-progress"), std::string::npos) << badges;
}

// The desktop's notices from the service, read back from a notification
// service of the test's own on the session's bus. The user's associations
// are the session's own (none for the hand-off scheme).
class FinderdNotices : public Finderd {
 protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    Finderd::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) {
      notices_.emplace();
      ASSERT_TRUE(notices_->ok());
    }
  }
  void TearDown() override {
    Finderd::TearDown();
    notices_.reset();
    unsetenv("XDG_CONFIG_HOME");
  }
  // Waits for a notice with `summary`; the call, or nullopt.
  std::optional<NotifyCall> noticeWithSummary(const std::string& summary) {
    std::optional<NotifyCall> found;
    notices_->waitFor([&](const std::vector<NotifyCall>& calls) {
      for (const NotifyCall& call : calls) {
        if (call.summary == summary) {
          found = call;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  TempDir config_;
  std::optional<NotificationService> notices_;
};

TEST_F(FinderdNotices, FastCopyWithNoApplicationForItsSchemeIsToldOnTheDesktop) {
  const std::string plain = file("a.txt");
  FinderdClient client;
  ASSERT_TRUE(client.invoke("fastCopyToBrindleVault:", {plain}).ok()) << session_->log();
  const std::optional<NotifyCall> notice =
      noticeWithSummary("Fast Copy needs the Brindle Vault application");
  ASSERT_TRUE(notice) << session_->log();
  EXPECT_EQ(notice->appName, "Brindle Vault");
  EXPECT_EQ(notice->replacesId, 0u);
  EXPECT_NE(notice->body.find("Install the Brindle Vault application"), std::string::npos);
  EXPECT_TRUE(notice->hints.contains("urgency"));
  // Nothing was handed over: the path file is gone again.
  const std::string container = session_->dir("data") + "/group.kesto.brindlevaultfastcopy";
  EXPECT_TRUE(!std::filesystem::exists(container) || std::filesystem::is_empty(container));
  EXPECT_NE(session_->log().find("Error opening custom URL via NSWorkspace."), std::string::npos);
}

TEST_F(FinderdNotices, APinWithFailuresOnARealVolumeIsToldWithTheirCountAndNames) {
  const std::string a = file("dir/a.txt");
  const std::string b = file("dir/b.txt");
  FinderdClient client;
  ASSERT_EQ(vault_->control("refuse-writes EIO"), "ok");
  ASSERT_TRUE(client.invoke(kPin, {a, b}).ok()) << session_->log();
  const std::optional<NotifyCall> notice = noticeWithSummary("Could not pin 2 items");
  ASSERT_EQ(vault_->control("refuse-writes off"), "ok");
  ASSERT_TRUE(notice) << session_->log();
  EXPECT_NE(notice->body.find("a.txt: "), std::string::npos) << notice->body;
  EXPECT_NE(notice->body.find("b.txt: "), std::string::npos) << notice->body;
  EXPECT_EQ(notice->icon, "dialog-warning");
}

TEST_F(FinderdNotices, APinOfManyItemsShowsItsProgressAndItsEndInOneNotice) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < 2 * kProgressItems; ++i) {
    paths.push_back(file("many/f" + std::to_string(i)));
  }
  FinderdClient client;
  ASSERT_TRUE(client.invoke(kPin, paths).ok()) << session_->log();
  const std::string end = "Pinned " + std::to_string(2 * kProgressItems) + " items";
  ASSERT_TRUE(noticeWithSummary(end)) << session_->log();
  const std::vector<NotifyCall> calls = notices_->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front().replacesId, 0u);
  int last = -1;
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].replacesId, calls.front().answeredId) << "updated in place";
  }
  for (const NotifyCall& call : calls) {
    ASSERT_TRUE(call.hints.contains("value"));
    const int value = static_cast<int>(std::get<int64_t>(call.hints.at("value")));
    EXPECT_GE(value, last);
    last = value;
  }
  EXPECT_EQ(last, 100);
}

TEST(FinderdProgram, HelpVersionAndABadLine) {
  auto run = [](const std::string& arguments) {
    std::string output;
    const std::string command = std::string(BV_FINDERD_BINARY) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::array<char, 4096> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
      output += buffer.data();
    }
    // pclose gives a wait status, from which the exit code has to be extracted before it can be
    // compared.
    const int status = pclose(pipe);
    return std::make_pair(WEXITSTATUS(status), output);
  };
  auto [helpStatus, help] = run("--help");
  EXPECT_EQ(helpStatus, 0);
  EXPECT_NE(help.find("kesto.BrindleVault.FinderSync"), std::string::npos);
  auto [versionStatus, version] = run("--version");
  EXPECT_EQ(versionStatus, 0);
  // rfind with position 0 can match at the start only, so this tests for a prefix.
  EXPECT_EQ(version.rfind("bv-finderd ", 0), 0u) << version;
  auto [badStatus, bad] = run("--bogus");
  EXPECT_EQ(badStatus, 2);
  EXPECT_EQ(bad, "bv-finderd: unknown option --bogus (see bv-finderd --help)\n");
}

// cairo and what it brings (pixman, libpng, freetype, fontconfig, the X
// libraries) are loaded when the badges are first drawn, after the name is
// taken: a start loads only what answering needs. The images are still
// drawn (BadgesAreRenderedAtEverySizeAndInstalledAsThemeIcons).
TEST(FinderdProgram, StartsWithoutTheDrawingLibraries) {
  // The dynamic loader lists what the program loads at start, and stops.
  const std::string command =
      std::string("LD_TRACE_LOADED_OBJECTS=1 ") + BV_FINDERD_BINARY + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string loaded;
  std::array<char, 4096> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
    loaded += buffer.data();
  }
  pclose(pipe);
  // Guards the loop below: if the listing failed or came out empty, none of the drawing libraries
  // would be found in it and the test would pass for nothing.
  ASSERT_NE(loaded.find("libsystemd.so"), std::string::npos) << loaded;
  // Some names are given without ".so" because a version may follow directly, as in libpng16.so.
  for (const char* library : {"libcairo.so", "libpixman", "libpng", "libfreetype", "libX11"}) {
    EXPECT_EQ(loaded.find(library), std::string::npos) << library << " in\n" << loaded;
  }
}

}  // namespace
}  // namespace bv::testing
