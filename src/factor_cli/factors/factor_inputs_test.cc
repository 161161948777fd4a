#include "factor_cli/factors/factor_inputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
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

// The warning names the tickers of the weight file that have no prices, in file order, the first
// five of them and a count of the rest, and the share of the weight (by magnitude, the last entry
// of a repeated ticker) or of the holdings' value they held.
TEST(FactorInputs, NotesTickersLeftOut) {
  const auto priced = [] { return std::vector<std::string>{"AAA", "BBB", "CCC"}; };
  const std::optional<std::string> portfolio = "w.csv";
  const std::optional<std::string> none;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<PortfolioWeight> weights;
    bool holdings;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {"every ticker priced", {{"AAA", 0.5}, {"CCC", 0.5}}, false, std::nullopt},
      {"one left out",
       {{"AAA", 0.6}, {"ZZZ", 0.2}, {"BBB", 0.2}},
       false,
       "Warning: 1 ticker of --portfolio 'w.csv' has no prices and is left out: 'ZZZ' (20.00% of the "
       "portfolio's weight)"},
      {"repeated tickers keep their last weight",
       {{"ZZZ", 5.0}, {"AAA", 0.5}, {"ZZZ", 0.25}, {"YYY", 0.25}},
       false,
       "Warning: 2 tickers of --portfolio 'w.csv' have no prices and are left out: 'ZZZ', 'YYY' (50.00% of "
       "the "
       "portfolio's weight)"},
      {"a short position counts by its size",
       {{"AAA", 1.0}, {"ZZZ", -0.5}, {"BBB", 0.5}},
       false,
       "Warning: 1 ticker of --portfolio 'w.csv' has no prices and is left out: 'ZZZ' (25.00% of the "
       "portfolio's weight)"},
      {"weights too large to add up",
       {{"AAA", 1e308}, {"ZZZ", 1e308}},
       false,
       "Warning: 1 ticker of --portfolio 'w.csv' has no prices and is left out: 'ZZZ' (50.00% of the "
       "portfolio's weight)"},
      {"no share of a weight that is not a number",
       {{"AAA", 0.5}, {"ZZZ", kNaN}},
       false,
       "Warning: 1 ticker of --portfolio 'w.csv' has no prices and is left out: 'ZZZ'"},
      {"the first five and a count",
       {{"Q1", 0.1},
        {"Q2", 0.1},
        {"AAA", 0.2},
        {"Q3", 0.1},
        {"Q4", 0.1},
        {"Q5", 0.1},
        {"Q6", 0.1},
        {"Q7", 0.2}},
       true,
       "Warning: 7 tickers of --holdings 'w.csv' have no prices and are left out: 'Q1', 'Q2', 'Q3', 'Q4', "
       "'Q5' "
       "and 2 more (80.00% of the holdings' value)"},
      {"a control character in a ticker is shown escaped",
       {{"AAA", 0.5}, {"Z\x1bZ", 0.5}},
       false,
       "Warning: 1 ticker of --portfolio 'w.csv' has no prices and is left out: 'Z\\x1bZ' (50.00% of the "
       "portfolio's weight)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(left_out_tickers_note(c.weights, priced, c.holdings ? none : portfolio,
                                    c.holdings ? portfolio : none),
              c.note)
        << c.name;
  }
  // Equal weights (neither file given) cover exactly the priced tickers: nothing to say.
  EXPECT_EQ(left_out_tickers_note({{"ZZZ", 1.0}}, priced, none, none), std::nullopt);
}

}  // namespace
}  // namespace tallowmere::factors
