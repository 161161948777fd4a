#include "base/merge_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace tallowmere::base {
namespace {

// Runs of distinct numbers split among `runs` runs as a hash would split them (alike), or in
// lengths far apart (one run holding nearly all), each sorted.
std::vector<std::vector<uint64_t>> split_sorted(std::size_t total, std::size_t runs, bool alike,
                                                uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<uint64_t>> out(runs);
  for (std::size_t i = 0; i < total; ++i) {
    const uint64_t value = rng();
    const std::size_t run = alike ? value % runs : (i % 50 == 0 ? value % runs : 0);
    out[run].push_back(value);
  }
  for (auto& run : out) std::sort(run.begin(), run.end());
  return out;
}

// Every element lands at its place in the merged order (checked against one sort of all of
// them), once, with the run it came from, whatever the threads, the number of runs (a power of
// two or not, for the tournament that picks the next element), the run lengths, and whether the
// merge is cut into ranges at all (a threshold of 0 cuts even the smallest merge); the elements
// fetched ahead are elements of the runs.
TEST(MergeRuns, EveryElementAtItsPlaceForAnyThreadsAndThreshold) {
  for (const std::size_t total : {0u, 1u, 7u, 100u, 5000u}) {
    for (const std::size_t runs : {1u, 2u, 3u, 5u, 8u, 9u}) {
      for (const bool alike : {true, false}) {
        const std::vector<std::vector<uint64_t>> data = split_sorted(total, runs, alike, total * 31 + runs);
        std::vector<uint64_t> expected;
        for (const auto& run : data) expected.insert(expected.end(), run.begin(), run.end());
        std::sort(expected.begin(), expected.end());
        const std::vector<std::span<const uint64_t>> spans(data.begin(), data.end());
        for (const std::size_t threads : {1u, 2u, 8u}) {
          for (const std::size_t parallel_from : {std::size_t{0}, std::size_t{50}, kParallelMergeFrom}) {
            SCOPED_TRACE(::testing::Message()
                         << total << " elements in " << runs << " runs" << (alike ? "" : " far apart") << ", "
                         << threads << " threads, parallel from " << parallel_from);
            std::vector<uint64_t> merged(total, 0);
            std::vector<int> seen(total, 0);
            merge_runs(
                spans, threads, [](uint64_t a, uint64_t b) { return a < b; },
                [&](std::size_t run, uint64_t value, std::size_t position) {
                  ASSERT_LT(position, total);
                  EXPECT_TRUE(std::binary_search(data[run].begin(), data[run].end(), value));
                  merged[position] = value;
                  ++seen[position];
                },
                parallel_from,
                [&](const uint64_t& value) {
                  EXPECT_TRUE(std::any_of(data.begin(), data.end(), [&](const std::vector<uint64_t>& run) {
                    return &value >= run.data() && &value < run.data() + run.size();
                  }));
                });
            EXPECT_EQ(merged, expected);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(total));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tallowmere::base
