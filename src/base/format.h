// Numbers to text: the only way numbers reach output.
//
// Callers may rely on:
//   - fixed decimals are rounded on the exact binary value, an exact tie keeping the even digit;
//     exponent notation never appears in fixed output (1e21 prints all its digits);
//   - a NaN prints as "NaN" (never printf's "nan"), infinities as "inf" / "-inf";
//   - "-" is written when the sign bit is set (so negative zero gives "-0.00"), except for NaN,
//     which `format_fixed` prints without a sign;
//   - `format_shortest` is the shortest text that reads back to the same double, in plain
//     notation ("100", "66.66666666666667", "0.0000001");
//   - `append_json_number` is the JSON number layout of every JSON file the program writes;
//   - none of these functions fails or throws (apart from allocation).
#pragma once

#include <string>
#include <string_view>

namespace tallowmere::base {

// Fixed-point with exactly `decimals` digits after the point ("{:.N}").
std::string format_fixed(double value, unsigned decimals);
void append_fixed(std::string& out, double value, unsigned decimals);

// As format_fixed, with "+" before values whose sign bit is clear ("{:+.N}"): 0.5 gives "+0.50",
// negative zero "-0.00", infinity "+inf"; a NaN stays "NaN".
std::string format_fixed_plus(double value, unsigned decimals);

// Shortest round-trip digits in plain notation, no fraction for whole values ("{}"): 100 gives
// "100", 0.1 "0.1", 1e21 "1000000000000000000000", negative zero "-0", NaN "NaN", infinity "inf".
std::string format_shortest(double value);

// JSON number text: the shortest round-trip digits, in plain notation when the decimal exponent
// of the first significant digit lies in [-5, 15] (with ".0" on integral values: 3.0, 0.00001,
// 1000000000000000.0), otherwise in exponent notation with an explicit exponent sign (1e+16,
// 1.5e-7, 2.5e-300); zero is 0.0, negative zero -0.0; NaN and infinities are null.
void append_json_number(std::string& out, double value);

// A number with `decimals` fixed decimals and its integer digits grouped in threes by "_"
// (1234567.891 gives "1_234_567.89"). The sign comes from the sign bit ("-0.00" for negative
// zero). A value that is not finite prints as format_fixed prints it, as every other number
// text of a report does: "NaN" (whatever its sign bit), "inf", "-inf".
std::string format_number(double value, unsigned decimals);

// "+" then format_number(value, 2) for values >= 0; otherwise format_number(value, 2) alone
// (which starts with "-" for negative values, and is "NaN" for a NaN): infinity gives "+inf".
// Negative zero counts as not negative and gives "+0.00", without a second sign.
std::string format_number_plus(double value);

// "+" for values >= 0 (negative zero included), "-" for negative values, then the absolute value
// with two decimals grouped by ",": 1234.5 gives "+1,234.50", -0.0 "+0.00", -0.004 "-0.00". A NaN
// gives "NaN" and infinities "+inf" / "-inf", as format_fixed_plus writes them.
std::string format_signed_amount(double value);

// What a report writes where a percentage change does not exist (`percent_change_or_none` gives
// none): "n/a (from 0)" for a change from a base of 0, "n/a" where a side has no value.
inline constexpr std::string_view kPercentFromZero = "n/a (from 0)";
inline constexpr std::string_view kPercentOfNone = "n/a";

// What a report writes for a figure that does not exist (a mean of no value, a value a report
// leaves out or holds as null): "none", never 0.
inline constexpr std::string_view kNoFigure = "none";

// format_number(value, decimals) and format_number_plus(value), or kNoFigure for a NaN: for
// figures where NaN stands for one that does not exist.
std::string format_number_or_none(double value, unsigned decimals);
std::string format_number_plus_or_none(double value);

// A percentage change as report text: "+12.5%" with `decimals` decimals and the sign always
// written, or one of the two texts above where `percent_change_or_none` gives none.
std::string format_percent_change(double previous, double current, unsigned decimals);

}  // namespace tallowmere::base
