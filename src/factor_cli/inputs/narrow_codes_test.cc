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

// A code that needs more than the next width skips it: from one byte straight to four, and from
// two to four, before and after a reservation.
TEST(NarrowCodes, ACodeThatSkipsAWidthReadsBack) {
  const std::vector<std::vector<uint32_t>> runs = {
      {0, 70000, 5}, {255, UINT32_MAX, 0}, {0, 300, 70000, 2}, {65535, 65536, 1}};
  for (const bool reserved : {false, true}) {
    for (const std::vector<uint32_t>& run : runs) {
      NarrowCodes codes;
      if (reserved) codes.reserve(10);
      for (uint32_t code : run) codes.push_back(code);
      EXPECT_EQ(codes.width(), 4u);
      ASSERT_EQ(codes.size(), run.size());
      for (size_t i = 0; i < run.size(); ++i) EXPECT_EQ(codes[i], run[i]) << run[1] << " " << i;
    }
  }
}

}  // namespace
}  // namespace tallowmere::inputs
