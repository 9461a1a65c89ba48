// The client's badge cache: its bound, the order it forgets in, and what
// counts as a change of what an item shows.
#include "client/badge_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace bv::client {
namespace {

std::string item(int n) {
  return "/volume/item-" + std::to_string(n);
}

TEST(BadgeCache, HoldsAtMostItsCapacityAndForgetsTheLeastRecentlyAsked) {
  BadgeCache cache(3);
  for (int n = 0; n < 3; ++n) {
    cache.addUnanswered(item(n));
  }
  // Asking item 0 again makes item 1 the least recently asked.
  ASSERT_TRUE(cache.find(item(0)).has_value());
  cache.addUnanswered(item(3));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.find(item(1)).has_value());
  EXPECT_TRUE(cache.find(item(0)).has_value());
  EXPECT_TRUE(cache.find(item(2)).has_value());
  EXPECT_TRUE(cache.find(item(3)).has_value());
  // A forgotten item's answer is not recorded.
  EXPECT_EQ(cache.answer(item(1), 0), BadgeCache::Update::kNotHeld);
  EXPECT_FALSE(cache.find(item(1)).has_value());
}

TEST(BadgeCache, PeekingIsNotAskingAndLeavesTheOrder) {
  BadgeCache cache(2);
  cache.addUnanswered(item(0));
  cache.addUnanswered(item(1));
  ASSERT_EQ(cache.answer(item(0), 3), BadgeCache::Update::kChanged);
  // Item 0 stays the least recently asked, so it is the one forgotten.
  EXPECT_EQ(cache.peek(item(0)), 3);
  EXPECT_EQ(cache.peek(item(1)), BadgeCache::kUnanswered);
  EXPECT_EQ(cache.peek(item(2)), std::nullopt);
  cache.addUnanswered(item(2));
  EXPECT_EQ(cache.peek(item(0)), std::nullopt);
  EXPECT_TRUE(cache.peek(item(1)).has_value());
}

TEST(BadgeCache, AddingAHeldItemChangesNothing) {
  BadgeCache cache(2);
  cache.addUnanswered(item(0));
  ASSERT_EQ(cache.answer(item(0), 4), BadgeCache::Update::kChanged);
  cache.addUnanswered(item(0));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find(item(0)), 4);
}

TEST(BadgeCache, AnAnswerIsAChangeWhenWhatTheItemShowsChanges) {
  // An unanswered item shows no badge, as does an answer without one.
  struct Step {
    int badge;
    BadgeCache::Update update;
  };
  const std::vector<Step> steps = {
      {BadgeCache::kNoBadge, BadgeCache::Update::kUnchanged},
      {2, BadgeCache::Update::kChanged},
      {2, BadgeCache::Update::kUnchanged},
      {0, BadgeCache::Update::kChanged},
      {BadgeCache::kNoBadge, BadgeCache::Update::kChanged},
  };
  BadgeCache cache(4);
  cache.addUnanswered(item(0));
  EXPECT_EQ(cache.find(item(0)), BadgeCache::kUnanswered);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cache.answer(item(0), steps[i].badge), steps[i].update);
    EXPECT_EQ(cache.find(item(0)), steps[i].badge);
  }
}

// A service may name more identifiers than the cache has indexes: one past
// the largest shows no badge, not another one.
TEST(BadgeCache, ABadgeItCannotHoldShowsNone) {
  BadgeCache cache(1);
  cache.addUnanswered(item(0));
  ASSERT_EQ(cache.answer(item(0), BadgeCache::kMaxBadge), BadgeCache::Update::kChanged);
  EXPECT_EQ(cache.peek(item(0)), BadgeCache::kMaxBadge);
  for (const int badge : {BadgeCache::kMaxBadge + 1, 1 << 20, BadgeCache::kUnanswered, -70000}) {
    SCOPED_TRACE(badge);
    cache.answer(item(0), 0);
    EXPECT_EQ(cache.answer(item(0), badge), BadgeCache::Update::kChanged);
    EXPECT_EQ(cache.peek(item(0)), BadgeCache::kNoBadge);
  }
}

TEST(BadgeCache, ForgettingAnswersKeepsTheItemsAndNamesThoseThatShowedABadge) {
  BadgeCache cache(8);
  for (int n = 0; n < 4; ++n) {
    cache.addUnanswered(item(n));
  }
  cache.answer(item(0), 1);
  cache.answer(item(1), BadgeCache::kNoBadge);
  cache.answer(item(2), 3);
  EXPECT_EQ(cache.unanswered(), std::vector<std::string>{item(3)});
  std::vector<std::string> hadBadge = cache.forgetAnswers();
  std::sort(hadBadge.begin(), hadBadge.end());
  EXPECT_EQ(hadBadge, (std::vector<std::string>{item(0), item(2)}));
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_TRUE(cache.withBadge().empty());
  // All are asked again, most recently asked first.
  EXPECT_EQ(cache.unanswered(), (std::vector<std::string>{item(3), item(2), item(1), item(0)}));
  EXPECT_TRUE(cache.isUnanswered(item(0)));
}

TEST(BadgeCache, ACapacityOfZeroStillHoldsOneItem) {
  BadgeCache cache(0);
  cache.addUnanswered(item(0));
  cache.addUnanswered(item(1));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.isUnanswered(item(1)));
}

}  // namespace
}  // namespace bv::client
