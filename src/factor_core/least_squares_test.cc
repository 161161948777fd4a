#include "factor_core/least_squares.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tallowmere::factor_core {
namespace {

std::optional<std::vector<double>> fit(const std::vector<std::vector<double>>& rows,
                                       const std::vector<double>& ys) {
  NormalEquations system(rows.front().size());
  for (size_t t = 0; t < rows.size(); ++t) system.add_row(rows[t], ys[t]);
  return system.solve();
}

TEST(NormalEquations, SolvesOrRefusesAZeroPivot) {
  struct Case {
    std::string name;
    std::vector<std::vector<double>> rows;
    std::vector<double> ys;
    std::optional<std::vector<double>> expected;
  };
  const Case cases[] = {
      // y = 2 + 3x through every point.
      {"intercept and slope", {{1, 0}, {1, 1}, {1, 2}, {1, 3}}, {2, 5, 8, 11}, std::vector<double>{2, 3}},
      // y = 1 - x1 + 4 x2 through every point.
      {"two columns",
       {{1, 0, 0}, {1, 1, 0}, {1, 0, 1}, {1, 2, 1}},
       {1, 0, 5, 3},
       std::vector<double>{1, -1, 4}},
      // A column of zeros leaves nothing to pivot on: an exact 0 on the diagonal of U.
      {"zero column", {{1, 0}, {1, 0}, {1, 0}}, {1, 2, 3}, std::nullopt},
      // Fewer rows than columns: X'X has rank 1.
      {"one row, two columns", {{1, 1}}, {3}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fit(c.rows, c.ys);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    ASSERT_EQ(got->size(), c.expected->size());
    for (size_t i = 0; i < got->size(); ++i) EXPECT_NEAR((*got)[i], (*c.expected)[i], 1e-12);
  }
}

}  // namespace
}  // namespace tallowmere::factor_core
