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
#include <vector>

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

TEST(VolumeWorkers, JobsHandedOverBehindAStuckOnesAreDroppedByTheWaitThatGivesItUp) {
  VolumeWorkers workers;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto order = std::make_shared<std::vector<std::string>>();  // the live worker's only
  auto ran = std::make_shared<std::atomic<int>>(0);

  // Two calls handed over before either is waited for: each volume runs
  // them in the order they came.
  VolumeWorkers::Handover first =
      workers.handOver({{"/mnt/held", [released] { released.wait(); }},
                        {"/mnt/live", [order] { order->push_back("first"); }}});
  VolumeWorkers::Handover second = workers.handOver(
      {{"/mnt/held", [ran] { ++*ran; }}, {"/mnt/live", [order] { order->push_back("second"); }}});

  // The first wait gives the held volume up, and with it the second call's
  // job queued there; the second wait answers that at once and does not
  // name the volume again. The live volume's jobs of both ran.
  VolumeWorkers::Outcome outcome = workers.wait(std::move(first), 2s);
  EXPECT_EQ(outcome.finished, (std::vector<bool>{false, true}));
  EXPECT_EQ(outcome.newlySilent, std::vector<std::string>{"/mnt/held"});
  outcome = workers.wait(std::move(second), 24h);
  EXPECT_EQ(outcome.finished, (std::vector<bool>{false, true}));
  EXPECT_TRUE(outcome.newlySilent.empty());
  EXPECT_EQ(*order, (std::vector<std::string>{"first", "second"}));

  release.set_value();
  EXPECT_EQ(ran->load(), 0);
}

TEST(VolumeWorkers, AHandoverLeftUnwaitedStillRunsItsJobs) {
  VolumeWorkers workers;
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> hasRun = ran->get_future();
  {
    VolumeWorkers::Handover left = workers.handOver({{"/mnt/a", [ran] { ran->set_value(); }}});
  }
  EXPECT_EQ(hasRun.wait_for(20s), std::future_status::ready);
  // A later call on the volume is served as usual.
  EXPECT_EQ(workers.run({{"/mnt/a", [] {}}}, 24h).finished, std::vector<bool>{true});
}

}  // namespace
}  // namespace bv
