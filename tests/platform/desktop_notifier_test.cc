// The session-bus notifier against a notification service of the test's own
// on a private bus: what the service receives is what a desktop would show.
#include "platform/desktop_notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/testing/capturing_log_sink.h"
#include "tests/support/eventually.h"
#include "tests/support/notification_service.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using testing::CapturingLogSink;
using testing::eventually;
using testing::NotificationService;
using testing::NotifyCall;
using testing::PrivateSessionBus;
using testing::TempDir;

constexpr char kNoneShown[] = "Desktop notifications: none can be shown";

struct Fixture {
  std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
  std::shared_ptr<Log> log = std::make_shared<Log>(sink, LogConfig{.defaultEnabled = true});
  DesktopNotifierSettings settings() const {
    DesktopNotifierSettings s;
    s.log = log;
    s.desktopEntry = "brindle-vault";
    return s;
  }
};

DesktopNotice progressNotice(int value) {
  DesktopNotice notice;
  notice.summary = "Pinning 2,000 items";
  notice.body = std::to_string(value * 20) + " of 2,000 done";
  notice.icon = "dialog-information";
  notice.progress = value;
  notice.urgency = NoticeUrgency::kLow;
  return notice;
}

TEST(SessionBusDesktopNotifier, SendsTheStandardNotifyWithItsHintsAndUpdatesInPlace) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon could not be started";
  NotificationService service;
  ASSERT_TRUE(service.ok());
  Fixture f;
  SessionBusDesktopNotifier notifier(f.settings());

  const DesktopNotifier::Id first = notifier.show(progressNotice(10));
  ASSERT_TRUE(service.waitForCalls(1));
  const DesktopNotifier::Id again = notifier.show(progressNotice(60), first);
  EXPECT_EQ(again, first);
  DesktopNotice other;
  other.summary = "Could not pin 1 item";
  other.body = "a.txt: Permission denied";
  other.urgency = NoticeUrgency::kCritical;
  other.expireTimeout = 0ms;
  const DesktopNotifier::Id separate = notifier.show(other);
  EXPECT_NE(separate, first);
  ASSERT_TRUE(service.waitForCalls(3));

  const std::vector<NotifyCall> calls = service.calls();
  EXPECT_EQ(calls[0].appName, "Brindle Vault");
  EXPECT_EQ(calls[0].replacesId, 0u);
  EXPECT_EQ(calls[0].icon, "dialog-information");
  EXPECT_EQ(calls[0].summary, "Pinning 2,000 items");
  EXPECT_EQ(calls[0].body, "200 of 2,000 done");
  EXPECT_TRUE(calls[0].actions.empty());
  EXPECT_EQ(calls[0].hints.at("value"), (std::variant<int64_t, std::string>(int64_t{10})));
  EXPECT_EQ(calls[0].hints.at("urgency"), (std::variant<int64_t, std::string>(int64_t{0})));
  EXPECT_EQ(calls[0].hints.at("desktop-entry"),
            (std::variant<int64_t, std::string>(std::string("brindle-vault"))));
  EXPECT_EQ(calls[0].expireTimeout, -1);
  // The update names the service's own id of the first.
  EXPECT_EQ(calls[1].replacesId, calls[0].answeredId);
  EXPECT_EQ(calls[1].hints.at("value"), (std::variant<int64_t, std::string>(int64_t{60})));
  // A notice of its own: new, without a progress hint.
  EXPECT_EQ(calls[2].replacesId, 0u);
  EXPECT_NE(calls[2].answeredId, calls[0].answeredId);
  EXPECT_FALSE(calls[2].hints.contains("value"));
  EXPECT_EQ(calls[2].hints.at("urgency"), (std::variant<int64_t, std::string>(int64_t{2})));
  EXPECT_EQ(calls[2].expireTimeout, 0);
  EXPECT_EQ(f.sink->count(kNoneShown), 0u);
}

TEST(SessionBusDesktopNotifier, AFileNameIsNeverReadAsMarkup) {
  const std::string name = "<b>a & b</b> 'q' \"d\"\xff.txt";
  struct Case {
    std::vector<std::string> capabilities;
    std::string body;
  };
  const Case cases[] = {
      {{"body"}, "<b>a & b</b> 'q' \"d\"\xEF\xBF\xBD.txt"},
      {{"body", "body-markup"},
       "&lt;b&gt;a &amp; b&lt;/b&gt; &apos;q&apos; &quot;d&quot;\xEF\xBF\xBD.txt"},
  };
  for (const Case& c : cases) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.ok());
    NotificationService service(c.capabilities);
    ASSERT_TRUE(service.ok());
    Fixture f;
    SessionBusDesktopNotifier notifier(f.settings());
    DesktopNotice notice;
    notice.summary = "Could not pin 1 item";
    notice.body = name;
    notifier.show(notice);
    ASSERT_TRUE(service.waitForCalls(1));
    EXPECT_EQ(service.calls()[0].body, c.body) << c.capabilities.size();
  }
}

TEST(SessionBusDesktopNotifier, NoServiceIsSaidOnceAndAServiceThatComesIsUsed) {
  // A bus that activates nothing: the machine's own notification daemon
  // (on a desktop, one is installed) must not answer for the one missing.
  TempDir dirs;
  std::filesystem::create_directories(dirs / "services");
  std::filesystem::create_directories(dirs / "bus");
  PrivateSessionBus bus(dirs / "services", dirs / "bus", "");
  ASSERT_TRUE(bus.ok());
  Fixture f;
  SessionBusDesktopNotifier notifier(f.settings());
  DesktopNotice notice;
  notice.summary = "Fast Copy needs the Brindle Vault application";
  // show() returns at once whatever the bus says.
  notifier.show(notice);
  notifier.show(notice);
  ASSERT_TRUE(eventually([&] { return f.sink->count(kNoneShown) == 1; }));
  ASSERT_TRUE(eventually([&] {
    return f.sink->contains(
        "Desktop notifications: none can be shown (no notification service on "
        "the session bus); they go to the log only");
  })) << ::testing::PrintToString(f.sink->messages());

  NotificationService service;
  ASSERT_TRUE(service.ok());
  notifier.show(notice);
  ASSERT_TRUE(service.waitForCalls(1)) << "a service that came later is used";
  EXPECT_EQ(service.calls()[0].summary, notice.summary);
  EXPECT_TRUE(eventually(
      [&] { return f.sink->contains("Desktop notifications: the notification service answers"); }));
  EXPECT_EQ(f.sink->count(kNoneShown), 1u);
}

TEST(SessionBusDesktopNotifier, NoSessionBusAtAllDropsNoticesWithOneLine) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = old != nullptr ? old : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bv-test-bus", 1);
  {
    Fixture f;
    SessionBusDesktopNotifier notifier(f.settings());
    DesktopNotice notice;
    notice.summary = "x";
    for (int i = 0; i < 5; ++i) {
      notifier.show(notice);
    }
    EXPECT_TRUE(eventually([&] { return f.sink->count(kNoneShown) == 1; }));
  }
  if (old != nullptr) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

TEST(SessionBusDesktopNotifier, AServiceThatNeverAnswersCostsTheCallerNothing) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  // Takes the name and reads nothing: every call to it waits.
  sd_bus* silent = nullptr;
  ASSERT_GE(sd_bus_open_user(&silent), 0);
  ASSERT_GE(sd_bus_request_name(silent, "org.freedesktop.Notifications", 0), 0);
  Fixture f;
  DesktopNotifierSettings settings = f.settings();
  settings.callTimeout = 200ms;
  {
    SessionBusDesktopNotifier notifier(settings);
    DesktopNotice notice;
    notice.summary = "x";
    for (int i = 0; i < 100; ++i) {
      notifier.show(notice);  // returns at once; the queue's bound drops the rest
    }
    EXPECT_TRUE(eventually([&] { return f.sink->contains("no answer within 200 ms"); }));
  }  // the destructor wakes the thread out of its wait
  sd_bus_flush_close_unref(silent);
}

// A notice the user closed takes no more progress, but news still comes,
// as a new notice; the desktop's other closes (it expired), and a close
// said by some other client, change nothing.
TEST(SessionBusDesktopNotifier, ANoticeTheUserClosedStaysClosedButNewsComeNew) {
  enum class Then { kNothing, kInPlace, kNew };
  struct Case {
    const char* name;
    uint32_t reason;
    bool saidByAnotherClient;
    IfClosed ifClosed;
    Then then;  // what becomes of the update after the close
  };
  const Case cases[] = {
      {"dismissed, a progress", 2, false, IfClosed::kDrop, Then::kNothing},
      {"dismissed, an end with failures", 2, false, IfClosed::kShowNew, Then::kNew},
      {"expired", 1, false, IfClosed::kDrop, Then::kInPlace},
      {"closed by its application", 3, false, IfClosed::kDrop, Then::kInPlace},
      {"dismissed, said by another client", 2, true, IfClosed::kDrop, Then::kInPlace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.ok());
    NotificationService service;
    ASSERT_TRUE(service.ok());
    Fixture f;
    SessionBusDesktopNotifier notifier(f.settings());
    const DesktopNotifier::Id progress = notifier.show(progressNotice(10));
    ASSERT_TRUE(service.waitForCalls(1));
    const uint32_t shownAs = service.calls()[0].answeredId;
    if (c.saidByAnotherClient) {
      sd_bus* other = nullptr;
      ASSERT_GE(sd_bus_open_user(&other), 0);
      ASSERT_GE(sd_bus_emit_signal(other, "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications", "NotificationClosed", "uu",
                                   shownAs, c.reason),
                0);
      sd_bus_flush_close_unref(other);
    } else {
      ASSERT_TRUE(service.closeNotice(shownAs, c.reason));
    }
    // The answer to a notice sent after the close comes after the signal:
    // once it is read, the notifier knows of the close. The notices go out
    // in order, so the update's fate is known when the last one came.
    DesktopNotice between;
    between.summary = "between";
    notifier.show(between);
    DesktopNotice update = progressNotice(100);
    update.summary = "Pinned 2,000 items";
    EXPECT_EQ(notifier.show(update, progress, c.ifClosed), progress);
    DesktopNotice last;
    last.summary = "last";
    notifier.show(last);
    ASSERT_TRUE(service.waitFor([](const std::vector<NotifyCall>& calls) {
      return !calls.empty() && calls.back().summary == "last";
    }));

    std::vector<NotifyCall> updates;
    for (const NotifyCall& call : service.calls()) {
      if (call.summary == update.summary) {
        updates.push_back(call);
      }
    }
    EXPECT_EQ(notifier.closedByUser(progress), c.then == Then::kNothing);
    switch (c.then) {
      case Then::kNothing:
        EXPECT_TRUE(updates.empty());
        break;
      case Then::kInPlace:
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].replacesId, shownAs);
        break;
      case Then::kNew: {
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].replacesId, 0u);
        EXPECT_NE(updates[0].answeredId, shownAs);
        // The notice shown anew is the one updated in place from here on.
        notifier.show(progressNotice(100), progress);
        ASSERT_TRUE(service.waitFor([&](const std::vector<NotifyCall>& calls) {
          return calls.back().summary == progressNotice(100).summary;
        }));
        EXPECT_EQ(service.calls().back().replacesId, updates[0].answeredId);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace bv
