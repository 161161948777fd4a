// Strict number parsing: the one number grammar of the whole program.
//
// Unsigned counts: decimal digits with an optional leading "+", up to 2^64-1.
// Decimal numbers: an optional "+" or "-", then digits with an optional "." and fraction (either
// side of the point may be empty, not both) and an optional exponent ("e"/"E", optional sign,
// digits); or, after the optional sign, inf, infinity or nan in any letter case. No white space,
// no hexadecimal, no "nan(...)". A value beyond the range of a double becomes +-infinity (or 0,
// with its sign, when too small): never an error.
//
// Both parsers are allocation-free and do not throw, so they serve the per-cell hot paths; the
// rejection reason is a static text that the command line shows verbatim.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tallowmere::base {

inline constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kIntInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kFloatEmpty = "cannot parse float from empty string";
inline constexpr std::string_view kFloatInvalid = "invalid float literal";

// Returns the value, or nothing with `*reason` (when given) set to the rejection text.
std::optional<uint64_t> parse_unsigned(std::string_view text, std::string_view* reason = nullptr);
std::optional<double> parse_decimal(std::string_view text, std::string_view* reason = nullptr);

// The magnitude at or below which a denominator counts as zero: a ratio or percentage over it
// reads 0 (or is not taken) instead of growing without bound.
inline constexpr double kNearZero = 1e-12;

// A change from 0. A percentage change is taken on its base, the previous value, where that base
// is not about 0. From a base of about 0 (|base| <= 1e-12) a change that is not 0 has no
// percentage, since a rise from nothing is none (report text reads base::kPercentFromZero), and
// 0 -> 0 is 0%. Every percentage of a change follows this rule: the change itself through
// `percent_change_or_none`, the parts of a split of it through drivers/split_percent.h, which
// works them out on a stand-in base and shows them through `percent_from_zero_base`.

// Whether a percentage taken on `base` is taken from a base of about 0 (a NaN base is not).
bool is_zero_base(double base);
// The percentage shown for a change of `amount` from a base of about 0: 0 where the amount is
// about 0 too, else none.
std::optional<double> percent_from_zero_base(double amount);
// The percentage change a report shows: (current - previous) / |previous| x 100, or none where
// there is none to show: either side is NaN (an aggregate of no value), or the change is from a
// base of about 0 to a value that is not about 0.
std::optional<double> percent_change_or_none(double previous, double current);
// part / whole x 100, signed as the division is, or 0 when |whole| <= 1e-12: the share of a
// change that a part of it explains (a NaN whole gives 0 too).
double signed_share_pct(double part, double whole);
// Whether every value is finite (no NaN, no infinity).
bool all_finite(std::span<const double> values);

}  // namespace tallowmere::base
