#include "base/numbers.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/strings.h"

namespace tallowmere::base {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

template <typename T>
std::optional<T> reject(std::string_view* reason, std::string_view why) {
  if (reason) *reason = why;
  return std::nullopt;
}

// Every byte value, at every place of a word of digits, is flagged there exactly when it is no
// digit, and no byte before it is (number_detail::non_digit_bytes).
constexpr bool non_digit_bytes_agree() {
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned at = 0; at < 8; ++at) {
      const uint64_t word = (number_detail::kEveryByte * '7' & ~(uint64_t{0xFF} << 8 * at)) | uint64_t{b}
                                                                                                  << 8 * at;
      const uint64_t mask = number_detail::non_digit_bytes(word);
      const bool digit = b >= '0' && b <= '9';
      if (digit ? mask != 0 : std::countr_zero(mask) / 8 != static_cast<int>(at)) return false;
    }
  }
  return true;
}
static_assert(non_digit_bytes_agree());

}  // namespace

std::optional<uint64_t> parse_unsigned(std::string_view text, std::string_view* reason) {
  if (text.empty()) return reject<uint64_t>(reason, kIntEmpty);
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return reject<uint64_t>(reason, kIntInvalidDigit);
  }
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (!is_digit(c)) return reject<uint64_t>(reason, kIntInvalidDigit);
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  // An invalid digit anywhere wins over overflow, which is only known once all digits are valid.
  if (overflow) return reject<uint64_t>(reason, kIntTooLarge);
  return value;
}

namespace {

// What the conversion needs of a decimal's digits ("12.50e3": 2 and 2 digits around the point),
// read in one pass over the text.
struct DecimalDigits {
  size_t int_digits = 0;
  size_t frac_digits = 0;
  long first_nonzero = -1;  // index among all mantissa digits
  uint64_t mantissa = 0;    // the digits as an integer, while there are at most 19 of them
  long long exponent = 0;   // the written exponent, saturated far beyond the range of a double
};

// Reads `body` (the text after its sign, starting with a digit or ".") as digits, an optional "."
// and fraction, and an optional exponent; false when it is not exactly that. We validate the
// grammar ourselves: from_chars accepts forms we refuse ("nan(...)", for one). Inlined into the
// per-cell parser: it is all of its work for an ordinary cell.
[[gnu::always_inline]] inline bool scan_decimal(std::string_view body, DecimalDigits& d) {
  size_t i = 0;
  long mantissa_index = 0;
  auto digits = [&](size_t& count) {
    while (i < body.size() && is_digit(body[i])) {
      if (d.first_nonzero < 0 && body[i] != '0') d.first_nonzero = mantissa_index;
      if (mantissa_index < 19) d.mantissa = d.mantissa * 10 + static_cast<uint64_t>(body[i] - '0');
      ++i, ++count, ++mantissa_index;
    }
  };
  digits(d.int_digits);
  if (i < body.size() && body[i] == '.') {
    ++i;
    digits(d.frac_digits);
  }
  if (d.int_digits + d.frac_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exp_negative = body[i] == '-';
      ++i;
    }
    size_t exp_start = i;
    while (i < body.size() && is_digit(body[i])) {
      if (d.exponent < 1'000'000'000) d.exponent = d.exponent * 10 + (body[i] - '0');  // saturates
      ++i;
    }
    if (i == exp_start) return false;
    if (exp_negative) d.exponent = -d.exponent;
  }
  return i == body.size();
}

// Fast path (Clinger): digits that fit in 53 bits and a power of ten that is itself exact give
// the correctly rounded value with one multiplication or division, the same value from_chars
// computes. Most cells of a dataset ("444.35", "12", "0.5") take this path.
[[gnu::always_inline]] inline std::optional<double> exact_small_decimal(const DecimalDigits& d) {
  return number_detail::exact_small_decimal(d.mantissa, d.int_digits + d.frac_digits,
                                            d.exponent - static_cast<long long>(d.frac_digits));
}

// The magnitude of a body the fast path does not take, correctly rounded by from_chars; beyond
// the range of a double, infinity or 0 by the decimal exponent of the leading significant digit.
std::optional<double> rounded_decimal(std::string_view body, const DecimalDigits& d,
                                      std::string_view* reason) {
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    long long lead = static_cast<long long>(d.int_digits) - d.first_nonzero - 1 + d.exponent;
    value = (d.first_nonzero >= 0 && lead >= 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return reject<double>(reason, kFloatInvalid);
  }
  return value;
}

// inf, infinity or nan in any letter case, after the sign.
std::optional<double> special_decimal(std::string_view body, std::string_view* reason) {
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity"))
    return std::numeric_limits<double>::infinity();
  if (equals_ignore_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  return reject<double>(reason, kFloatInvalid);
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text, std::string_view* reason) {
  if (text.empty()) return reject<double>(reason, kFloatEmpty);
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return reject<double>(reason, kFloatInvalid);

  std::optional<double> magnitude;
  if (!is_digit(body.front()) && body.front() != '.') {
    magnitude = special_decimal(body, reason);
  } else {
    DecimalDigits digits;
    if (!scan_decimal(body, digits)) return reject<double>(reason, kFloatInvalid);
    magnitude = exact_small_decimal(digits);
    if (!magnitude) magnitude = rounded_decimal(body, digits, reason);
  }
  if (!magnitude) return std::nullopt;
  return negative ? -*magnitude : *magnitude;
}

bool is_zero_base(double base) { return std::abs(base) <= kNearZero; }

std::optional<double> percent_from_zero_base(double amount) {
  if (std::abs(amount) <= kNearZero) return 0.0;
  return std::nullopt;
}

std::optional<double> percent_change_or_none(double previous, double current) {
  if (std::isnan(previous) || std::isnan(current)) return std::nullopt;
  // From about 0 the value reached is the amount of the change, to within the base's 1e-12.
  if (is_zero_base(previous)) return percent_from_zero_base(current);
  return (current - previous) / std::abs(previous) * 100.0;
}

bool all_finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

double signed_share_pct(double part, double whole) {
  return std::fabs(whole) > kNearZero ? part / whole * 100.0 : 0.0;
}

}  // namespace tallowmere::base
