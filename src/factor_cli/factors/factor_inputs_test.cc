#include "factor_cli/factors/factor_inputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "factor_core/test_support.h"

namespace tallowmere::factors {
namespace {

using factor_core::PortfolioWeight;
using factor_core::testing::price;

// A close that cannot give a log return is refused with its ticker, date, value and file; only
// rows of the tickers the run uses count, and the first such row in file order is named.
TEST(FactorInputs, RefusesClosesThatGiveNoLogReturn) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double close;
    bool used;
    std::string error;  // empty: accepted
  };
  auto refusal = [](const std::string& value) {
    return "ticker 'BBB' has close '" + value +
           "' on '2024-01-03' in --prices 'in/p.csv'; closes must be positive numbers to give log returns: "
           "fix "
           "or remove that row";
  };
  const Case cases[] = {
      {0.0, true, refusal("0")},
      {-0.0, true, refusal("-0")},
      {-3.5, true, refusal("-3.5")},
      {kNaN, true, refusal("NaN")},
      {kInf, true, refusal("inf")},
      {-kInf, true, refusal("-inf")},
      {1e-300, true, ""},
      {0.0, false, ""},
      {kNaN, false, ""},
  };
  for (const Case& c : cases) {
    // BBB's bad row stands between good ones; a later bad row of AAA is not the one named.
    const std::vector<factor_core::PricePoint> prices = {price("AAA", 1, 10.0), price("BBB", 1, 20.0),
                                                         price("BBB", 2, c.close), price("BBB", 3, 21.0),
                                                         price("AAA", 4, c.used ? 11.0 : 0.0)};
    std::string error;
    try {
      refuse_unusable_closes(prices, "in/p.csv", [&](const std::string& t) { return c.used || t != "BBB"; });
    } catch (const base::Error& e) {
      error = e.message();
    }
    if (!c.used) {
      // The row of the unused ticker passes; AAA's close of 0 on the last row is the one named.
      EXPECT_EQ(error,
                "ticker 'AAA' has close '0' on '2024-01-05' in --prices 'in/p.csv'; closes must be positive "
                "numbers to give log returns: fix or remove that row");
      continue;
    }
    EXPECT_EQ(error, c.error) << c.close;
  }
}

}  // namespace
}  // namespace tallowmere::factors
