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

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/words.h"

namespace tallowmere::base {

inline constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kIntInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kFloatEmpty = "cannot parse float from empty string";
inline constexpr std::string_view kFloatInvalid = "invalid float literal";

// Returns the value, or nothing with `*reason` (when given) set to the rejection text.
std::optional<uint64_t> parse_unsigned(std::string_view text, std::string_view* reason = nullptr);
std::optional<double> parse_decimal(std::string_view text, std::string_view* reason = nullptr);

// The fast path of the readers of numeric cells: what parse_decimal gives for a short plain
// decimal, an optional sign then 1 to 16 bytes of digits with at most one "." among them (at
// least one digit), whose digits read as an integer are at most 2^53 ("444.35", "-12", "1.",
// ".5"). Nothing for every other text: that is no verdict, parse_decimal may still read it (an
// exponent, more digits, "inf") or refuse it. Inline, for the loop over a file's cells.
inline std::optional<double> parse_short_decimal(std::string_view text);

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

namespace number_detail {

// Powers of ten that are exact doubles.
inline constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// m x 10^e10 for an integer m of at most 2^53 and |e10| <= 22, correctly rounded: both operands
// are exact, so one multiplication or division rounds once (Clinger's fast path).
inline double exact_decimal(double m, long long e10) { return e10 < 0 ? m / kPow10[-e10] : m * kPow10[e10]; }

// The rule of that fast path, for every reader of decimal text (parse_decimal, the JSON scanner):
// a number whose `digits` digits (leading zeros counted) read as the integer `mantissa`, times
// 10^e10, is `exact_decimal` of them when `mantissa` holds every digit (at most 19 of them), is at
// most 2^53 and |e10| <= 22; otherwise nothing, and from_chars rounds it.
inline std::optional<double> exact_small_decimal(uint64_t mantissa, std::size_t digits, long long e10) {
  if (digits > 19 || mantissa > (uint64_t{1} << 53) || e10 < -22 || e10 > 22) return std::nullopt;
  return exact_decimal(static_cast<double>(mantissa), e10);
}

// A short decimal is read as up to 16 bytes in two words, the first byte lowest (load_short).
// A byte is a digit when it XOR '0' is below 10: adding 0x76 to such a byte leaves its high bit
// clear, and sets it for every other byte below 0x8A; bytes from 0x80 up have it set already.
// The addition of a byte from 0x8A up carries into the next byte, so a byte after one that is
// no digit may be flagged too, never one before it: the lowest flagged byte is exact, and only
// that one is used. The zero bytes above a text are no digits, so a text's end is found as well.
constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

constexpr uint64_t non_digit_bytes(uint64_t word) {
  const uint64_t x = word ^ (kEveryByte * '0');
  return ((x + kEveryByte * 0x76) | x) & kHighBits;
}

// Where the first byte of the 16 bytes (lo, then hi) that is no digit stands, or 16.
constexpr std::size_t first_non_digit(uint64_t lo, uint64_t hi) {
  if (const uint64_t mask = non_digit_bytes(lo); mask != 0)
    return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
  const uint64_t mask = non_digit_bytes(hi);
  return mask == 0 ? 16 : 8 + static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

// The value of eight digit bytes, the first (most significant) lowest: pairs, then fours, then
// all eight, each step a multiplication of packed numbers.
constexpr uint64_t eight_digits(uint64_t word) {
  word -= kEveryByte * '0';
  word = word * 10 + (word >> 8);
  constexpr uint64_t kPairs = 0x000000FF000000FFULL;
  word = ((word & kPairs) * 0x000F424000000064ULL + ((word >> 16) & kPairs) * 0x0000271000000001ULL) >> 32;
  return word & 0xFFFFFFFFULL;
}

// The value of the first `count` (1 to 8) digit bytes of the word: moved to its top, with "0"s
// in front of them.
constexpr uint64_t leading_digits(uint64_t word, std::size_t count) {
  if (count < 8) word = word << (8 * (8 - count)) | (kEveryByte * '0') >> (8 * count);
  return eight_digits(word);
}

// The 16 bytes (lo, hi) without the byte at `at`: the bytes after it move down by one.
constexpr void remove_byte(uint64_t& lo, uint64_t& hi, std::size_t at) {
  if (at >= 8) {
    const uint64_t below = (uint64_t{1} << (8 * (at - 8))) - 1;
    hi = (hi & below) | ((hi >> 8) & ~below);
    return;
  }
  const uint64_t below = (uint64_t{1} << (8 * at)) - 1;
  lo = (lo & below) | ((lo >> 8) & ~below) | hi << 56;
  hi >>= 8;
}

// The magnitude of a body of 1 to 8 bytes, all in one word: the usual cell ("444.35"). Its
// digits are at most 99999999, below 2^53. A "." flags its byte without a carry into the next
// one, so once the point's flag is cleared the lowest flag left is exact again: the text's end
// when the rest are digits.
inline std::optional<double> one_word_decimal(const char* p, std::size_t n) {
  uint64_t word = load_short(p, n);
  uint64_t mask = non_digit_bytes(word);
  std::size_t digits = n;
  std::size_t decimals = 0;
  if (const std::size_t point = static_cast<std::size_t>(std::countr_zero(mask)) / 8; point < n) {
    if (p[point] != '.' || n == 1) return std::nullopt;
    mask &= mask - 1;
    if (static_cast<std::size_t>(std::countr_zero(mask)) / 8 != n) return std::nullopt;
    const uint64_t below = (uint64_t{1} << (8 * point)) - 1;
    word = (word & below) | ((word >> 8) & ~below);
    digits = n - 1;
    decimals = digits - point;
  }
  return exact_decimal(static_cast<double>(leading_digits(word, digits)), -static_cast<long long>(decimals));
}

}  // namespace number_detail

// One scan of at most two words: where the first byte that is no digit stands; when that is a
// ".", the point taken out and the rest checked to be digits; then the digits' value, eight at a
// time, and the value as parse_decimal's own fast path computes it (exact_decimal).
inline std::optional<double> parse_short_decimal(std::string_view text) {
  using namespace number_detail;
  const char* p = text.data();
  std::size_t n = text.size();
  const bool negative = n > 0 && *p == '-';
  if (n > 0 && (*p == '-' || *p == '+')) ++p, --n;
  if (n == 0 || n > 16) return std::nullopt;
  if (n <= 8) {
    const std::optional<double> magnitude = one_word_decimal(p, n);
    if (!magnitude) return std::nullopt;
    return negative ? -*magnitude : *magnitude;
  }
  uint64_t lo = load_short(p, n < 8 ? n : 8);
  uint64_t hi = n > 8 ? load_short(p + 8, n - 8) : 0;
  std::size_t digits = n;
  std::size_t decimals = 0;
  if (const std::size_t point = first_non_digit(lo, hi); point < n) {
    if (p[point] != '.' || n == 1) return std::nullopt;
    remove_byte(lo, hi, point);
    digits = n - 1;
    decimals = digits - point;
    if (first_non_digit(lo, hi) != digits) return std::nullopt;
  }
  uint64_t mantissa = leading_digits(lo, digits < 8 ? digits : 8);
  if (digits > 8)
    mantissa = mantissa * static_cast<uint64_t>(kPow10[digits - 8]) + leading_digits(hi, digits - 8);
  if (mantissa > (uint64_t{1} << 53)) return std::nullopt;
  const double magnitude = exact_decimal(static_cast<double>(mantissa), -static_cast<long long>(decimals));
  return negative ? -magnitude : magnitude;
}

}  // namespace tallowmere::base
