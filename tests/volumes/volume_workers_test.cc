// The volume workers on jobs that stand in for a filesystem: one held until
// the test lets it go, as a stopped FUSE process holds a call.
#include "volumes/volume_workers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

namespace bv {
namespace {

using namespace std::chrono_literals;

TEST(VolumeWorkers, AVolumeThatDoesNotFinishIsSilentAloneUntilItsJobReturns) {
  std::promise<std::string> again;
  std::future<std::string> answeredAgain = again.get_future();
  VolumeWorkers workers([&](const std::string& volume) { again.set_value(volume); });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto ran = std::make_shared<std::atomic<int>>(0);

  // The held volume's jobs are given up, the other's run; the queued job
  // behind the held one is dropped unrun. (The deadline is generous: the
  // live volume's new worker must start within it on a loaded machine.)
  VolumeWorkers::Outcome outcome = workers.run({{"/mnt/held", [released] { released.wait(); }},
                                                {"/mnt/held", [ran] { ++*ran; }},
                                                {"/mnt/live", [ran] { *ran += 10; }}},
                                               2s);
  EXPECT_EQ(outcome.finished, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(outcome.newlySilent, std::vector<std::string>{"/mnt/held"});
  EXPECT_TRUE(workers.isSilent("/mnt/held"));
  EXPECT_FALSE(workers.isSilent("/mnt/live"));

  // Silent: answered at once without running, and not said again.
  outcome =
      workers.run({{"/mnt/held", [ran] { ++*ran; }}, {"/mnt/live", [ran] { *ran += 10; }}}, 24h);
  EXPECT_EQ(outcome.finished, (std::vector<bool>{false, true}));
  EXPECT_TRUE(outcome.newlySilent.empty());
  EXPECT_EQ(ran->load(), 20);

  // Its job returns: the volume answers again and runs its jobs.
  release.set_value();
  ASSERT_EQ(answeredAgain.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answeredAgain.get(), "/mnt/held");
  EXPECT_FALSE(workers.isSilent("/mnt/held"));
  outcome = workers.run({{"/mnt/held", [ran] { ++*ran; }}}, 24h);
  EXPECT_EQ(outcome.finished, std::vector<bool>{true});
  EXPECT_EQ(ran->load(), 21);
}

TEST(VolumeWorkers, AWorkerHoldsNoneOfTheProcesssDescriptorsButItsOwn) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  VolumeWorkers workers;
  struct Seen {
    int inheritedError = 0;
    bool ownReadable = false;
  };
  auto seen = std::make_shared<Seen>();
  const int inherited = pipeFds[0];
  const VolumeWorkers::Outcome outcome = workers.run(
      {{"/mnt/v",
        [seen, inherited] {
          seen->inheritedError = fcntl(inherited, F_GETFD) == -1 ? errno : 0;
          // What it opens is its own, and reachable by its number.
          const int own = open("/proc/self/exe", O_PATH | O_CLOEXEC);
          char target[64];
          seen->ownReadable =
              own >= 0 && readlink(("/proc/thread-self/fd/" + std::to_string(own)).c_str(), target,
                                   sizeof target) > 0;
          close(own);
        }}},
      24h);
  ASSERT_EQ(outcome.finished, std::vector<bool>{true});
  EXPECT_EQ(seen->inheritedError, EBADF) << "the worker holds the process's pipe";
  EXPECT_TRUE(seen->ownReadable);
  EXPECT_EQ(fcntl(pipeFds[0], F_GETFD), FD_CLOEXEC) << "the process keeps its own";
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace
}  // namespace bv
