#include "platform/session_bus_notification_center.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/testing/capturing_log_sink.h"
#include "platform/testing/fake_clock.h"
#include "tests/support/eventually.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using testing::CapturingLogSink;
using testing::eventually;
using testing::FakeClock;
using testing::PrivateSessionBus;
using testing::TempDir;

constexpr char kLost[] = "Distributed notifications: lost the session bus";

struct Fixture {
  std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
  std::shared_ptr<Log> log = std::make_shared<Log>(sink, LogConfig{});
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Dispatcher dispatch;
  // Members are initialised in the order declared, so sink, log and clock must stand above the
  // members built from them.
  SessionBusSettings settings{log, clock, std::chrono::milliseconds(2000), nullptr};
};

TEST(SessionBusNotificationCenter, ReconnectsAfterTheBusIsBackAndSaysSoOnce) {
  TempDir tmp;
  // A fixed socket path lets the restarted daemon come back at the address the centre already
  // knows.
  PrivateSessionBus bus("unix:path=" + (tmp / "bus"));
  ASSERT_TRUE(bus.ok()) << "dbus-daemon could not be started";
  Fixture f;
  std::string error;
  auto center =
      SessionBusNotificationCenter::connect(f.dispatch.mainQueuePtr(), f.settings, &error);
  ASSERT_NE(center, nullptr) << error;
  int observer = 0;
  std::atomic<int> received{0};
  center->addObserver(&observer, "kesto.BrindleVault.volume.mounted",
                      [&](const Notification&) { ++received; });

  bus.stop();
  ASSERT_TRUE(eventually([&] { return f.sink->contains(kLost); }));
  // A post while there is no bus is dropped and says so.
  center->postNotification({"kesto.BrindleVault.pinning.error", ""}, true);
  EXPECT_TRUE(f.sink->contains(
      "Distributed notifications: could not post kesto.BrindleVault.pinning.error"));
  // Attempts while the bus is away wait on the clock, longer each time.
  ASSERT_TRUE(f.clock->waitForSleepers(1));
  // Moved only once the reader is asleep, or the step could pass before the wait starts.
  f.clock->advance(100ms);
  ASSERT_TRUE(eventually([&] { return f.clock->sleepsStarted() == 2; }));
  ASSERT_TRUE(f.clock->waitForSleepers(1));
  f.clock->advance(100ms);
  // The second wait began at 100 ms on the clock and is not over at 200 ms, so it is longer than
  // the first.
  EXPECT_EQ(f.clock->sleepsStarted(), 2);

  // The bus is back before the clock moves to 300 ms, so the attempt that follows the second wait
  // finds it.
  ASSERT_TRUE(bus.start());
  f.clock->advance(100ms);
  ASSERT_TRUE(eventually([&] {
    return f.sink->contains("Distributed notifications: reconnected to the session bus");
  }));
  // Sent by another process, so the signal must come over the new connection; the two strings are
  // the name and an empty object. The observer was added before the loss, which shows that
  // registrations outlast it.
  ASSERT_EQ(std::system("dbus-send --session --type=signal /DistributedNotificationCenter "
                        "local.DistributedNotificationCenter.Notification "
                        "string:kesto.BrindleVault.volume.mounted string:"),
            0);
  EXPECT_TRUE(eventually([&] {
    // The signal arrives on another thread and its delivery is queued, so the queue has to be
    // drained again in each try.
    f.dispatch.mainQueue().drain();
    return received.load() == 1;
  }));
  EXPECT_EQ(f.sink->count(kLost), 1u);
  for (const testing::LogLine& line : f.sink->lines()) {
    if (line.message.find(kLost) != std::string::npos) {
      EXPECT_EQ(line.level, LogLevel::kError);
    }
  }
  center->removeObserver(&observer);
}

TEST(SessionBusNotificationCenter, GoesAwayPromptlyWhileWaitingToReconnect) {
  TempDir tmp;
  PrivateSessionBus bus("unix:path=" + (tmp / "bus"));
  ASSERT_TRUE(bus.ok()) << "dbus-daemon could not be started";
  Fixture f;
  std::string error;
  auto center =
      SessionBusNotificationCenter::connect(f.dispatch.mainQueuePtr(), f.settings, &error);
  ASSERT_NE(center, nullptr) << error;
  bus.stop();
  ASSERT_TRUE(eventually([&] { return f.sink->contains(kLost); }));
  ASSERT_TRUE(f.clock->waitForSleepers(1));
  // The clock never moves: only the teardown can end the reader's wait.
  center.reset();
  EXPECT_TRUE(f.clock->waitForSleepers(0));
}

// A session service ends with its bus: the loss is the end of the session,
// which the service itself says; the centre neither errs nor reconnects.
TEST(SessionBusNotificationCenter, ACentreThatEndsWithTheBusTakesItsLossForTheEnd) {
  TempDir tmp;
  PrivateSessionBus bus("unix:path=" + (tmp / "bus"));
  ASSERT_TRUE(bus.ok()) << "dbus-daemon could not be started";
  Fixture f;
  f.log = std::make_shared<Log>(f.sink, LogConfig{true, true, false});
  f.settings.log = f.log;
  f.settings.endsWithBus = true;
  std::string error;
  auto center =
      SessionBusNotificationCenter::connect(f.dispatch.mainQueuePtr(), f.settings, &error);
  ASSERT_NE(center, nullptr) << error;
  bus.stop();
  ASSERT_TRUE(eventually(
      [&] { return f.sink->contains("Distributed notifications: the session bus closed ("); }));
  center.reset();  // joins the reader: whatever it was going to say, it has said
  for (const testing::LogLine& line : f.sink->lines()) {
    EXPECT_EQ(line.level, LogLevel::kDebug) << line.message;
  }
  EXPECT_EQ(f.clock->sleepsStarted(), 0) << "no reconnection was tried";
}

// A Unix socket that takes connections and never says a word: the kernel
// completes each connection into the listen backlog.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, and the zeroed addr supplies the ending
    // NUL. A longer path is cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(fd_, 16) == 0;
  }
  ~SilentSocket() { close(fd_); }
  // A copy would close the same descriptor a second time.
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST(SessionBusNotificationCenter, ABusThatNeverAnswersLeavesTheCentreInProcess) {
  TempDir tmp;
  SilentSocket silent(tmp / "bus");
  ASSERT_TRUE(silent.ok());
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied at once, because setenv may overwrite the storage getenv points to.
  const std::string saved = old == nullptr ? "" : old;
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp / "bus")).c_str(), 1);
  Fixture f;
  f.settings.connectTimeout = 100ms;

  const auto start = std::chrono::steady_clock::now();
  auto center = makeDistributedNotificationCenter(f.dispatch.mainQueuePtr(), f.settings);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_NE(center, nullptr);
  EXPECT_EQ(dynamic_cast<SessionBusNotificationCenter*>(center.get()), nullptr);
  EXPECT_EQ(f.sink->count("Distributed notifications: no session bus ("), 1u);
  EXPECT_TRUE(f.sink->contains("); notifications stay within this process"));
  int observer = 0;
  int delivered = 0;
  center->addObserver(&observer, "n", [&](const Notification&) { ++delivered; });
  center->postNotification({"n", ""}, true);
  ASSERT_TRUE(f.dispatch.waitUntilIdle(10s));
  EXPECT_EQ(delivered, 1);

  // An unset and an empty variable were both saved as empty text, and both are restored as unset.
  if (saved.empty()) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  } else {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  }
}

// The subscription goes out without waiting for the greeting, and its answer
// is still what decides: a bus that takes the connection but refuses the
// subscription (no match rules allowed) would never deliver a notification,
// so it counts as no bus, and the line says why.
TEST(SessionBusNotificationCenter, ABusThatRefusesTheSubscriptionLeavesTheCentreInProcess) {
  TempDir tmp;
  // The limit of 0 makes the daemon refuse the very first match rule, while connecting still
  // works.
  PrivateSessionBus bus(tmp.path(), tmp.path(), "",
                        "  <limit name=\"max_match_rules_per_connection\">0</limit>\n");
  ASSERT_TRUE(bus.ok());
  Fixture f;

  auto center = makeDistributedNotificationCenter(f.dispatch.mainQueuePtr(), f.settings);
  ASSERT_NE(center, nullptr);
  EXPECT_EQ(dynamic_cast<SessionBusNotificationCenter*>(center.get()), nullptr);
  EXPECT_TRUE(f.sink->contains("Distributed notifications: no session bus (cannot subscribe: "))
      << ::testing::PrintToString(f.sink->messages());
}

}  // namespace
}  // namespace bv
