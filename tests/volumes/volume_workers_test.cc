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

}  // namespace
}  // namespace bv
