// The pause between an endpoint's set-up attempts: the fixed second by default, or exponential
// back-off with full jitter, restarted by a success.

#include <velka/communication/internal/backoff.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

namespace velka {
namespace test {
namespace {

using std::chrono::milliseconds;

TEST(Backoff, IsTheFixedSecondUntilSetAndRefusesAPairThatIsNoWindow) {
  detail::Backoff backoff;
  EXPECT_FALSE(backoff.enabled());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(backoff.next(), milliseconds(1000));
  struct Case {
    uint32_t first;
    uint32_t largest;
    bool accepted;
  };
  const Case cases[] = {
      {0, 100, false}, {200, 100, false}, {0, 0, false}, {100, 100, true}, {1, 4294967295u, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.largest));
    detail::Backoff fresh;
    EXPECT_EQ(fresh.set(c.first, c.largest), c.accepted);
    EXPECT_EQ(fresh.enabled(), c.accepted);
  }
}

// The n-th pause in a row is drawn from [0, min(largest, first * 2^(n-1))], and a success starts
// the row at the first window again.
TEST(Backoff, WindowsDoubleUpToTheLargestAndASuccessStartsThemAnew) {
  detail::Backoff backoff;
  ASSERT_TRUE(backoff.set(10, 300));
  const std::vector<uint32_t> windows = {10, 20, 40, 80, 160, 300, 300, 300};
  for (size_t n = 0; n < windows.size(); ++n) EXPECT_EQ(backoff.windowOf(n + 1), windows[n]) << n;
  // Far down the row the window stays the largest, however long the row: no shift overflows.
  EXPECT_EQ(backoff.windowOf(40), 300u);
  EXPECT_EQ(backoff.windowOf(4000000000u), 300u);

  for (int row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    for (size_t n = 0; n < windows.size(); ++n) {
      EXPECT_LE(backoff.next(), milliseconds(windows[n])) << n;
    }
    backoff.succeeded();
  }
}

// Full jitter: the pauses spread over the whole window rather than sit at its end, and two
// endpoints made at the same moment do not draw the same pauses (clients made together would
// otherwise come back together).
TEST(Backoff, PausesSpreadOverTheWindowAndDifferBetweenEndpoints) {
  constexpr int kDraws = 400;
  constexpr uint32_t kWindow = 1000;
  detail::Backoff a;
  detail::Backoff b;
  ASSERT_TRUE(a.set(kWindow, kWindow));
  ASSERT_TRUE(b.set(kWindow, kWindow));
  std::vector<int64_t> drawnA;
  std::vector<int64_t> drawnB;
  size_t lowHalf = 0;
  for (int i = 0; i < kDraws; ++i) {
    drawnA.push_back(a.next().count());
    drawnB.push_back(b.next().count());
    EXPECT_LE(drawnA.back(), kWindow);
    EXPECT_GE(drawnA.back(), 0);
    if (drawnA.back() < kWindow / 2) ++lowHalf;
  }
  // Uniform: about half below the middle (400 draws: far outside 30 % to 70 % only by a fault).
  EXPECT_GT(lowHalf, kDraws * 3 / 10);
  EXPECT_LT(lowHalf, kDraws * 7 / 10);
  EXPECT_GT(std::set<int64_t>(drawnA.begin(), drawnA.end()).size(), kDraws / 2);
  EXPECT_NE(drawnA, drawnB);
}

}  // namespace
}  // namespace test
}  // namespace velka
