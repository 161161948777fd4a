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
