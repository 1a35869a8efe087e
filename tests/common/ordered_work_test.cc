// Work spread over helper threads and taken in order: every item once, in order, never
// more than the window ahead, and a stop that ends the run early.
#include "common/ordered_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace ov {
namespace {

TEST(InOrder, TakesEveryResultInOrderWithinTheWindow) {
  struct Case {
    size_t n, threads, window, stopAfter;  // stopAfter: the take that returns false (n: none)
  };
  const Case cases[] = {
      {0, 4, 8, 0}, {1, 4, 8, 1}, {100, 0, 8, 100}, {100, 1, 1, 100}, {1000, 8, 16, 1000}, {1000, 8, 16, 10},
      {5, 16, 64, 5},
  };
  for (const Case& c : cases) {
    std::string label = std::to_string(c.n) + " items, " + std::to_string(c.threads) + " threads, window " +
                        std::to_string(c.window) + ", stop after " + std::to_string(c.stopAfter);
    std::atomic<size_t> worked{0};
    std::atomic<size_t> taken{0};
    std::atomic<bool> ahead{false};
    std::vector<size_t> order;
    bool all = inOrder<std::string>(
        c.n, c.threads, c.window,
        [&](size_t i) {
          ++worked;
          // Only the window's items past the one being taken may be worked on (the one
          // being handed over is taken already, though take has not seen it yet).
          if (c.threads > 0 && i >= taken + 1 + c.window) ahead = true;
          return std::to_string(i);
        },
        [&](size_t i, std::string& r) {
          taken = i + 1;
          EXPECT_EQ(r, std::to_string(i)) << label;
          order.push_back(i);
          return order.size() < c.stopAfter || c.stopAfter >= c.n;
        });
    size_t expected = std::min(c.n, c.stopAfter >= c.n ? c.n : c.stopAfter);
    EXPECT_EQ(all, c.stopAfter >= c.n) << label;
    ASSERT_EQ(order.size(), expected) << label;
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i) << label;
    EXPECT_FALSE(ahead) << label;
    EXPECT_LE(worked.load(), std::min(c.n, expected + c.window + c.threads)) << label;
  }
}

}  // namespace
}  // namespace ov
