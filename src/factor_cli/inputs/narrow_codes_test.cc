#include "factor_cli/inputs/narrow_codes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tallowmere::inputs {
namespace {

// Codes around each width's limit, added one by one after a reservation: every code reads back
// as added, in each width the column passes through.
TEST(NarrowCodes, WidenKeepingEveryCode) {
  NarrowCodes codes;
  codes.reserve(100);
  std::vector<uint32_t> added;
  auto add = [&](uint32_t code) {
    codes.push_back(code);
    added.push_back(code);
  };
  struct Step {
    uint32_t code;
    size_t width;
  };
  for (const Step step : {Step{0, 1}, Step{255, 1}, Step{7, 1}, Step{256, 2}, Step{65535, 2}, Step{3, 2},
                          Step{65536, 4}, Step{UINT32_MAX, 4}, Step{1, 4}}) {
    add(step.code);
    EXPECT_EQ(codes.width(), step.width) << step.code;
    ASSERT_EQ(codes.size(), added.size());
    for (size_t i = 0; i < added.size(); ++i) EXPECT_EQ(codes[i], added[i]) << i;
  }
}

}  // namespace
}  // namespace tallowmere::inputs
