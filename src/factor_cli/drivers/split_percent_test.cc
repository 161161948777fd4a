#include "factor_cli/drivers/split_percent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tallowmere::drivers {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A part worked out on the stand-in is shown only where its base is real, or where it is 0; the
// text says why a percentage is missing.
TEST(SplitPercent, ShownAndWritten) {
  struct Case {
    double split_pct;
    double base;
    const char* text;
  };
  const Case cases[] = {
      {12.5, 80.0, "+12.5%"},   {-3.26, -40.0, "-3.3%"}, {250.0, 0.0, "n/a (from 0)"},
      {-1e-13, 1e-13, "+0.0%"}, {kNaN, 80.0, "n/a"},     {kNaN, kNaN, "n/a"},
  };
  for (const Case& c : cases) {
    const double shown = shown_percent(c.split_pct, c.base);
    EXPECT_EQ(percent_text(shown, c.base, 1), c.text) << c.split_pct << " on " << c.base;
  }
  // A part is worked out on the base's magnitude, or on the stand-in, where it reads as its
  // amount and is shown as none unless it is 0.
  EXPECT_EQ(split_percent(-30.0, -200.0), -15.0);
  EXPECT_EQ(split_percent(30.0, 1e-13), 30.0);
  EXPECT_EQ(split_percent(-5.0, 0.0), -5.0);
  EXPECT_TRUE(std::isnan(split_percent(30.0, kNaN)));
  EXPECT_EQ(percent_text(shown_percent(split_percent(30.0, 0.0), 0.0), 0.0, 1), "n/a (from 0)");
  EXPECT_EQ(percent_text(shown_percent(split_percent(0.0, 0.0), 0.0), 0.0, 1), "+0.0%");
  EXPECT_EQ(share_text(200.0 / 3.0), "66.66666666666667%");
  EXPECT_EQ(share_text(kNaN), "n/a");
}

}  // namespace
}  // namespace tallowmere::drivers
