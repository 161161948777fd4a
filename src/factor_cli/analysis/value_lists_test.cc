#include "factor_cli/analysis/value_lists.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/test_files.h"
#include "factor_cli/analysis/segment_values.h"

namespace tallowmere::analysis {
namespace {

using base::testing::bits_of;

// Appends `values`, then checks that they come back bit for bit and that `select` agrees with a
// full stable sort at every position asked for.
void check_list(const std::vector<double>& values, const std::vector<uint64_t>& positions) {
  ValueArena arena;
  ValueList list;
  for (double v : values) list.push(v, arena);
  ASSERT_EQ(list.size(), values.size());

  std::vector<double> back(values.size());
  list.copy_to(back.data());
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(bits_of(back[i]), bits_of(values[i])) << i;

  std::vector<double> sorted = values;
  sort_values(sorted);
  SelectScratch scratch;
  std::vector<double> got(positions.size());
  list.select(positions, got, scratch);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    EXPECT_EQ(bits_of(got[i]), bits_of(sorted[positions[i]]))
        << "position " << positions[i] << " of " << values.size();
  }
}

std::vector<uint64_t> some_positions(std::size_t n, std::mt19937_64& rng) {
  std::vector<uint64_t> p = {0, n - 1, n / 2, (n - 1) * 9 / 10};
  for (int i = 0; i < 4; ++i) p.push_back(rng() % n);
  std::sort(p.begin(), p.end());
  p.erase(std::unique(p.begin(), p.end()), p.end());
  return p;
}

TEST(ValueList, ScaledDecimalsRoundTripAndSelect) {
  std::mt19937_64 rng(1);
  for (std::size_t n : {1u, 5u, 1000u, 5000u, 200000u}) {
    std::vector<double> v;
    for (std::size_t i = 0; i < n; ++i) {
      int64_t cents = static_cast<int64_t>(rng() % 2000000) - 100000;
      // Mostly two decimals; some whole numbers and one decimal, which force rescaling.
      int scale = i % 17 == 0 ? 0 : i % 5 == 0 ? 1 : 2;
      double pow = scale == 0 ? 1 : scale == 1 ? 10 : 100;
      v.push_back(static_cast<double>(cents / (scale == 2 ? 1 : 100)) / pow);
    }
    check_list(v, some_positions(n, rng));
  }
}

TEST(ValueList, FallsBackToDoublesWithoutLosingBits) {
  std::mt19937_64 rng(2);
  const double specials[] = {-0.0,
                             0.0,
                             std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             0.1 + 0.2,
                             1e300,
                             3e9,
                             1.23456789012};
  for (double special : specials) {
    for (std::size_t n : {10u, 3000u, 100000u}) {
      std::vector<double> v;
      for (std::size_t i = 0; i < n; ++i) {
        v.push_back(i == n / 3 ? special : static_cast<double>(static_cast<int64_t>(rng() % 100000)) / 100.0);
      }
      check_list(v, some_positions(n, rng));
    }
  }
}

TEST(ValueList, EqualKeysKeepAppendOrder) {
  // Zeros of both signs share one key, as do NaNs of any payload: their stable order is the
  // append order, with or without other values around them.
  std::vector<double> zeros;
  for (int i = 0; i < 5000; ++i) zeros.push_back(i % 3 ? 0.0 : -0.0);
  check_list(zeros, {0, 1, 2, 2499, 2500, 4999});
  std::vector<double> mixed = zeros;
  for (int i = 0; i < 3000; ++i) mixed.push_back(i % 2 ? 1.5 : -std::numeric_limits<double>::quiet_NaN());
  check_list(mixed, {0, 100, 4999, 5000, 6499, 6500, 7999});
}

TEST(ValueList, SkewedRangesStillSelectExactly) {
  std::mt19937_64 rng(3);
  std::vector<double> v;
  for (int i = 0; i < 50000; ++i) v.push_back(static_cast<double>(rng() % 1000) / 1000.0);
  v.push_back(1e15);  // one outlier puts almost every value into one bucket
  v.push_back(-1e15);
  check_list(v, some_positions(v.size(), rng));
}

// The log gives back each segment's values sorted as a stable sort with NaN last orders them,
// for a log that keeps the compact form and for one holding values that need doubles (zeros of
// both signs, NaNs, huge numbers); segments without values are skipped.
TEST(SegmentValueLog, GroupsEachSegmentsValuesSorted) {
  std::mt19937_64 rng(5);
  const std::vector<double> awkward = {0.0,
                                       -0.0,
                                       std::numeric_limits<double>::quiet_NaN(),
                                       -std::numeric_limits<double>::quiet_NaN(),
                                       1e300,
                                       -1e-300,
                                       0.1};
  for (bool compact : {true, false}) {
    SCOPED_TRACE(compact ? "compact" : "doubles");
    ValueArena arena;
    SegmentValueLog log;
    const uint32_t segments = 3000;
    std::vector<std::vector<double>> want(segments);
    for (int i = 0; i < 60000; ++i) {
      // Segment 17 gets thousands of values; every segment ending in 3 gets none.
      const auto segment = static_cast<uint32_t>(i % 7 == 0 ? 17 : rng() % segments);
      if (segment % 10 == 3) continue;
      double v = static_cast<double>(static_cast<int64_t>(rng() % 200000) - 100000) / 100.0;
      if (!compact && rng() % 4 == 0) v = awkward[rng() % awkward.size()];
      log.push(segment, v, arena);
      want[segment].push_back(v);
    }
    std::vector<uint64_t> counts(segments);
    std::vector<uint32_t> want_visited;
    for (uint32_t s = 0; s < segments; ++s) {
      counts[s] = want[s].size();
      if (!want[s].empty()) want_visited.push_back(s);
      std::stable_sort(want[s].begin(), want[s].end(), [](double a, double b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
      });
    }
    std::vector<uint32_t> visited;
    log.for_each_segment_sorted(counts, [&](uint32_t segment, std::span<const double> sorted) {
      visited.push_back(segment);
      ASSERT_EQ(sorted.size(), want[segment].size());
      for (std::size_t k = 0; k < sorted.size(); ++k) {
        ASSERT_EQ(bits_of(sorted[k]), bits_of(want[segment][k]))
            << "segment " << segment << " position " << k;
      }
    });
    EXPECT_EQ(visited, want_visited);
  }
}

}  // namespace
}  // namespace tallowmere::analysis
