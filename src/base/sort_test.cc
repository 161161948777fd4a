#include "base/sort.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/test_files.h"

namespace tallowmere::base {
namespace {

using testing::kNaN;

struct Row {
  std::string name;
  double score;
};

std::vector<std::string> names(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

TEST(StableSortByFloatKey, NanKeysGoLastInInputOrder) {
  const std::vector<Row> input = {{"a", 2},      {"n1", kNaN}, {"b", 5},  {"c", 2},
                                  {"n2", -kNaN}, {"d", -0.0},  {"e", 0.0}};

  auto desc = input;
  stable_sort_by_float_key(
      desc, [](const Row& r) { return r.score; }, SortOrder::Descending);
  EXPECT_EQ(names(desc), (std::vector<std::string>{"b", "a", "c", "d", "e", "n1", "n2"}));

  auto asc = input;
  stable_sort_by_float_key(
      asc, [](const Row& r) { return r.score; }, SortOrder::Ascending);
  EXPECT_EQ(names(asc), (std::vector<std::string>{"d", "e", "a", "c", "b", "n1", "n2"}));
}

// The rank agrees with compare_float_keys on every pair of keys, the edges of the number line
// included: signed zeros and infinities, the smallest and largest magnitudes, NaNs of both signs.
TEST(DescendingFloatRank, OrdersAsTheDescendingComparison) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::vector<double> keys = {-kInf, -kMax, -2.5, -1,   -kTiny, -0.0, 0.0,  kTiny,
                                    0.1,   1,     2.5,  kMax, kInf,   kNaN, -kNaN};
  for (double a : keys) {
    for (double b : keys) {
      const auto want = compare_float_keys(a, b, SortOrder::Descending);
      const uint64_t ra = descending_float_rank(a);
      const uint64_t rb = descending_float_rank(b);
      EXPECT_EQ(ra < rb, want < 0) << a << " " << b;
      EXPECT_EQ(ra == rb, want == 0) << a << " " << b;
    }
  }
}

// Read from the top of an ascending list (equal keys in label order, NaN last): the positive keys,
// the largest first, equal keys still in label order, cut at the limit.
TEST(PositiveLargestFirst, RisesFromTheTopWithTiesInTheirOrder) {
  const std::vector<Row> ascending = {{"m", -3}, {"z", -0.0}, {"y", 0.0}, {"a", 2},     {"b", 2},
                                      {"c", 2},  {"x", 7},    {"d", 9},   {"n1", kNaN}, {"n2", kNaN}};
  auto score = [](const Row& r) { return r.score; };
  auto rises = [&](const std::vector<Row>& rows, std::size_t limit) {
    std::vector<std::string> out;
    for (std::size_t i : positive_largest_first(rows, score, limit)) out.push_back(rows[i].name);
    return out;
  };
  EXPECT_EQ(rises(ascending, 10), (std::vector<std::string>{"d", "x", "a", "b", "c"}));
  EXPECT_EQ(rises(ascending, 4), (std::vector<std::string>{"d", "x", "a", "b"}));
  EXPECT_EQ(rises(ascending, 0), std::vector<std::string>{});
  EXPECT_EQ(rises({{"m", -3}, {"n", kNaN}}, 5), std::vector<std::string>{});
  EXPECT_EQ(rises({}, 5), std::vector<std::string>{});
}

TEST(CompareFloatKeys, IsAStrictWeakOrderWithNan) {
  // Many NaNs mixed into a large input: std::sort with plain "<" is undefined here; with the
  // comparison it must sort, and every numeric key must come out ordered before every NaN.
  std::mt19937_64 rng(7);
  std::vector<double> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back(rng() % 4 == 0 ? kNaN : static_cast<double>(rng() % 100));
  std::sort(keys.begin(), keys.end(),
            [](double a, double b) { return float_key_before(a, b, SortOrder::Descending); });
  bool seen_nan = false;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (std::isnan(keys[i])) {
      seen_nan = true;
      continue;
    }
    ASSERT_FALSE(seen_nan) << "number after a NaN at " << i;
    if (i > 0) {
      ASSERT_GE(keys[i - 1], keys[i]);
    }
  }

  // Tie-break chains work through the three-way result.
  std::vector<Row> rows = {{"b", 1}, {"a", 1}, {"c", kNaN}, {"d", 3}};
  std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
    if (auto c = compare_float_keys(x.score, y.score, SortOrder::Descending); c != 0) return c < 0;
    return x.name < y.name;
  });
  EXPECT_EQ(names(rows), (std::vector<std::string>{"d", "a", "b", "c"}));
}

}  // namespace
}  // namespace tallowmere::base
