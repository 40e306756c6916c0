#include <gtest/gtest.h>

#include <queue>
#include <vector>

#include "core/access.h"

namespace {

// Guessers that send their next wrong token as soon as the last is refused, from three addresses
// with 16 connections each, in virtual time: the refusals they get stay at a few a second.
TEST(FailureThrottle, ManyAddressesTogetherGuessSlowly) {
  webaccess::FailureThrottle throttle;
  using Guess = std::pair<int64_t, int>;  // when it is sent, by which guesser
  std::priority_queue<Guess, std::vector<Guess>, std::greater<Guess>> guesses;
  for (int g = 0; g < 48; ++g) guesses.push({0, g});
  const int64_t endMs = 60000;
  int late = 0;  // refusals in the last 30 s, when any burst is long spent
  while (!guesses.empty() && guesses.top().first < endMs) {
    auto [nowMs, g] = guesses.top();
    guesses.pop();
    const std::string address = "10.0.0." + std::to_string(g / 16 + 1);
    int64_t answeredMs = nowMs + throttle.fail(address, nowMs);
    if (answeredMs >= endMs / 2 && answeredMs < endMs) ++late;
    guesses.push({answeredMs, g});
  }
  EXPECT_LE(late, 30 * 1000 / webaccess::FailureThrottle::kSpacingMs + 1);
  EXPECT_GE(late, 30 * 1000 / webaccess::FailureThrottle::kSpacingMs - 48);  // the pace is not stricter
}

// The pace across addresses costs nothing to an operator's occasional typing error.
TEST(FailureThrottle, OccasionalFailuresAreAnsweredAtOnce) {
  webaccess::FailureThrottle throttle;
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(throttle.fail("10.0.0." + std::to_string(i % 20), int64_t{i} * 1000), 0) << "row: " << i;
}

// An address that shows the right token after a few wrong ones was typing, not guessing: its
// failures do not slow anyone else down.
TEST(FailureThrottle, TheRightTokenGivesBackItsAddressesFailures) {
  webaccess::FailureThrottle throttle;
  for (int i = 0; i < 20; ++i) throttle.fail("10.0.0.9", i);
  throttle.succeed("10.0.0.9");
  EXPECT_EQ(throttle.fail("10.0.0.1", 20), 0);
}

}  // namespace
