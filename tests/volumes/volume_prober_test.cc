// The prober on probes that stand in for a filesystem: one held until the
// test lets it go, as a stopped FUSE process holds a call.
#include "volumes/volume_prober.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

namespace bv {
namespace {

using namespace std::chrono_literals;

TEST(VolumeProber, AVolumeThatDoesNotAnswerHasOneProbeUntilItReturnsThenIsAskedAgain) {
  std::promise<std::string> late;
  std::future<std::string> lateAnswer = late.get_future();
  VolumeProber prober([&](const std::string& mountPoint) { late.set_value(mountPoint); });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  // Held: no answer within the deadline, said to be newly silent.
  std::vector<VolumeProber::Result> results = prober.probe({{"/mnt/held",
                                                             [released] {
                                                               released.wait();
                                                               return 1;
                                                             }}},
                                                           0ms);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].answer, std::nullopt);
  EXPECT_TRUE(results[0].newlySilent);

  // Still held: not asked again (no second thread on it), and not said again.
  std::atomic<int> asked{0};
  results = prober.probe({{"/mnt/held", [&asked] { return ++asked; }}}, 0ms);
  EXPECT_EQ(results[0].answer, std::nullopt);
  EXPECT_FALSE(results[0].newlySilent);
  EXPECT_EQ(asked.load(), 0);

  // Let go: the owner hears of the late answer, and the next round asks.
  release.set_value();
  ASSERT_EQ(lateAnswer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(lateAnswer.get(), "/mnt/held");
  results = prober.probe({{"/mnt/held", [] { return 0; }}, {"/mnt/other", [] { return 7; }}}, 20s);
  EXPECT_EQ(results[0].answer, 0);
  EXPECT_FALSE(results[0].newlySilent);
  EXPECT_EQ(results[1].answer, 7);
}

}  // namespace
}  // namespace bv
