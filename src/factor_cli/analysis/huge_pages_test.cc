#include "factor_cli/analysis/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace tallowmere::analysis {
namespace {

// An array keeps every value while it grows from a few bytes (malloc) past one huge page (its own
// mapping) and on through several moves of its pages, whether it grows one value at a time or by
// a resize; a move hands its values over whole.
TEST(GrowingArray, KeepsItsValuesWhileItGrowsPastHugePages) {
  constexpr std::size_t kValues = 3 * base::kHugePage / sizeof(uint64_t) + 12345;
  GrowingArray<uint64_t> pushed;
  GrowingArray<uint64_t> resized;
  for (std::size_t i = 0; i < kValues; ++i) {
    pushed.push_back(i * 2654435761u);
    if (i % 1000 == 0) {
      resized.resize(i + 1000, 7);
      resized[i] = i;
    }
  }
  ASSERT_EQ(pushed.size(), kValues);
  for (std::size_t i = 0; i < kValues; ++i) ASSERT_EQ(pushed[i], i * 2654435761u) << i;
  for (std::size_t i = 0; i < resized.size(); ++i) ASSERT_EQ(resized[i], i % 1000 == 0 ? i : 7) << i;

  GrowingArray<uint64_t> moved = std::move(pushed);
  EXPECT_TRUE(pushed.empty());
  ASSERT_EQ(moved.size(), kValues);
  EXPECT_EQ(moved.back(), (kValues - 1) * 2654435761u);

  moved.assign(10, 3);
  ASSERT_EQ(moved.size(), 10u);
  for (uint64_t v : moved) EXPECT_EQ(v, 3u);
}

}  // namespace
}  // namespace tallowmere::analysis
