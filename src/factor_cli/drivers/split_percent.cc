#include "factor_cli/drivers/split_percent.h"

#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/numbers.h"

namespace tallowmere::drivers {

namespace {

// Any base other than about 0 would do: the stand-in's parts are shown as none.
constexpr double kStandInBase = 100.0;

// `base`, or the stand-in in place of a base of about 0.
double split_base(double base) { return base::is_zero_base(base) ? kStandInBase : base; }

}  // namespace

double split_percent(double amount, double base) { return amount / std::fabs(split_base(base)) * 100.0; }

double shown_percent(double split_pct, double base) {
  if (!base::is_zero_base(base)) return split_pct;
  // On the stand-in of 100 a part's percentage is its amount.
  return base::percent_from_zero_base(split_pct).value_or(std::numeric_limits<double>::quiet_NaN());
}

namespace {

// A percentage of exactly 0 reads as 0 whatever its sign bit: the split's arithmetic gives a
// negative zero where nothing moved against a change that fell (0 / -2), and "-0%" would say it
// fell.
double unsigned_zero(double pct) { return pct == 0.0 ? 0.0 : pct; }

}  // namespace

double unsigned_when_shown_zero(double value, unsigned decimals) {
  if (!std::isfinite(value)) return value;
  const std::string digits = base::format_fixed(std::fabs(value), decimals);
  return digits.find_first_not_of("0.") == std::string::npos ? 0.0 : value;
}

std::string percent_text(double pct, double base, unsigned decimals) {
  if (!std::isnan(pct)) return base::format_fixed_plus(unsigned_zero(pct), decimals) + "%";
  return std::string(base::is_zero_base(base) ? base::kPercentFromZero : base::kPercentOfNone);
}

std::string share_text(double share) {
  if (std::isnan(share)) return std::string(base::kPercentOfNone);
  return base::format_shortest(unsigned_zero(share)) + "%";
}

}  // namespace tallowmere::drivers
