#include "factor_cli/inputs/large_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tallowmere::inputs {
namespace {

TEST(LargeBufferAllocator, VectorsKeepTheirContentsAcrossTheLargeThreshold) {
  // Grown element by element from a malloc'd buffer past 8 MiB into huge-page-aligned ones (each
  // growth copies and frees the previous buffer), then reserved large at once.
  std::vector<uint64_t, LargeBufferAllocator<uint64_t>> grown;
  for (uint64_t i = 0; i < (uint64_t{3} << 20); ++i) grown.push_back(i * 7);
  bool same = true;
  for (uint64_t i = 0; i < grown.size(); ++i) same &= grown[i] == i * 7;
  EXPECT_TRUE(same);

  std::vector<double, LargeBufferAllocator<double>> reserved;
  reserved.reserve(size_t{5} << 20);
  reserved.assign(size_t{5} << 20, 1.5);
  EXPECT_EQ(reserved.front(), 1.5);
  EXPECT_EQ(reserved.back(), 1.5);
  void* nothing = allocate_large_buffer(0);  // never null, even for nothing
  EXPECT_NE(nothing, nullptr);
  release_large_buffer(nothing, 0);
}

}  // namespace
}  // namespace tallowmere::inputs
