// The percentages of a driver split: a metric's change between two totals, the parts a split
// gives it and what they leave, all taken on the first total (the change's base).
//
// From a base of about 0 a change that is not 0 has no percentage, and neither has any part of it
// that is not 0 (base::percent_from_zero_base, base/numbers.h): such a figure is none (NaN here,
// null in the JSON reports, "n/a (from 0)" in their text). The parts still stand in relation to
// each other (their ranking by size, the share of the change they explain, the amount a
// share-based split leaves), so a split is worked out in percentage points of its base, or of a
// stand-in of 100 in place of a base of about 0 (`split_percent`, the one place that divides by
// it), and every percentage a report shows goes through `shown_percent`.
#pragma once

#include <string>

namespace tallowmere::drivers {

// `amount` in percentage points of `base`, or of the stand-in of 100 where `base` is about 0
// (base::is_zero_base): amount / |base| x 100, on the stand-in about the amount itself.
double split_percent(double amount, double base);

// The percentage shown for a part worked out by `split_percent` on `base`: the part itself on a real
// base; on a base of about 0, 0 for a part of about 0 and none (NaN) for any other.
double shown_percent(double split_pct, double base);

// "+12.5%" with `decimals` decimals (0 as "+0.0%", never "-0.0%"); a percentage that does not
// exist reads base::kPercentFromZero on a base of about 0 and base::kPercentOfNone otherwise.
std::string percent_text(double pct, double base, unsigned decimals);

// `value`, or 0 where it shows as 0 with `decimals` decimals, so that a figure that rounds to
// nothing prints without a minus: a change of -1e-14 %, left by the order of a sum, reads
// "+0.0%" as a change of exactly 0 does, never "-0.0%".
double unsigned_when_shown_zero(double value, unsigned decimals);

// An explained share with every digit it needs to read back exactly ("87.5%", "100%", 0 as "0%"),
// or base::kPercentOfNone when there is none.
std::string share_text(double share);

}  // namespace tallowmere::drivers
