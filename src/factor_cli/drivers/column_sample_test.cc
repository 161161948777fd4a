#include "factor_cli/drivers/column_sample.h"

#include <gtest/gtest.h>

#include <vector>

namespace tallowmere::drivers {
namespace {

TEST(PearsonCorrelation, GuardsAndSign) {
  std::vector<double> x = {1, 2, 3, 4};
  std::vector<double> down = {8, 6, 4, 2};
  std::vector<double> flat = {5, 5, 5, 5};
  EXPECT_EQ(pearson_correlation(x, x), 1.0);
  EXPECT_EQ(pearson_correlation(x, down), -1.0);
  EXPECT_EQ(pearson_correlation(x, flat), 0.0);  // a constant list correlates 0
  EXPECT_EQ(pearson_correlation({}, {}), 0.0);
}

// Both driver commands take a column for one of numbers on the same terms: at least 20 non-empty
// sampled cells, and at least 80% of them numbers.
TEST(MostlyNumbers, TwentyCellsAndFourFifthsNumbers) {
  EXPECT_TRUE(mostly_numbers(20, 16));
  EXPECT_FALSE(mostly_numbers(20, 15));
  EXPECT_FALSE(mostly_numbers(19, 19));
  EXPECT_TRUE(mostly_numbers(5000, 4000));
  EXPECT_FALSE(mostly_numbers(0, 0));
}

}  // namespace
}  // namespace tallowmere::drivers
