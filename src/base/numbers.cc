#include "base/numbers.h"

#include <algorithm>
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

std::optional<double> parse_decimal(std::string_view text, std::string_view* reason) {
  if (text.empty()) return reject<double>(reason, kFloatEmpty);
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return reject<double>(reason, kFloatInvalid);

  if (!is_digit(body.front()) && body.front() != '.') {
    if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) {
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (equals_ignore_case(body, "nan")) {
      return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    }
    return reject<double>(reason, kFloatInvalid);
  }

  // Validate the grammar ourselves; from_chars accepts forms we refuse ("nan(...)", for one).
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  long first_nonzero = -1;  // index among all mantissa digits
  long mantissa_index = 0;
  uint64_t mantissa = 0;  // the digits as an integer, while there are at most 19 of them
  while (i < body.size() && is_digit(body[i])) {
    if (first_nonzero < 0 && body[i] != '0') first_nonzero = mantissa_index;
    if (mantissa_index < 19) mantissa = mantissa * 10 + static_cast<uint64_t>(body[i] - '0');
    ++i, ++int_digits, ++mantissa_index;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) {
      if (first_nonzero < 0 && body[i] != '0') first_nonzero = mantissa_index;
      if (mantissa_index < 19) mantissa = mantissa * 10 + static_cast<uint64_t>(body[i] - '0');
      ++i, ++frac_digits, ++mantissa_index;
    }
  }
  if (int_digits + frac_digits == 0) return reject<double>(reason, kFloatInvalid);
  long long exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exp_negative = body[i] == '-';
      ++i;
    }
    size_t exp_start = i;
    while (i < body.size() && is_digit(body[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');  // saturates
      ++i;
    }
    if (i == exp_start) return reject<double>(reason, kFloatInvalid);
    if (exp_negative) exponent = -exponent;
  }
  if (i != body.size()) return reject<double>(reason, kFloatInvalid);

  // Fast path (Clinger): digits that fit in 53 bits and a power of ten that is itself exact give
  // the correctly rounded value with one multiplication or division, the same value from_chars
  // computes. Most cells of a dataset ("444.35", "12", "0.5") take this path.
  if (int_digits + frac_digits <= 19 && mantissa <= (uint64_t{1} << 53)) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    long long e10 = exponent - static_cast<long long>(frac_digits);
    if (e10 >= -22 && e10 <= 22) {
      double m = static_cast<double>(mantissa);
      double value = e10 < 0 ? m / kPow10[-e10] : m * kPow10[e10];
      return negative ? -value : value;
    }
  }

  double value = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Decide the direction from the decimal exponent of the leading significant digit.
    long long lead = static_cast<long long>(int_digits) - first_nonzero - 1 + exponent;
    value = (first_nonzero >= 0 && lead >= 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return reject<double>(reason, kFloatInvalid);
  }
  return negative ? -value : value;
}

double percent_of(double amount, double base) {
  if (std::abs(base) <= kNearZero) return 0;
  return amount / std::abs(base) * 100.0;
}

double percent_change(double previous, double current) { return percent_of(current - previous, previous); }

double percent_change_else_zero(double previous, double current) {
  return std::isnan(previous) ? 0.0 : percent_change(previous, current);
}

std::optional<double> percent_change_or_none(double previous, double current) {
  if (std::isnan(previous) || std::isnan(current)) return std::nullopt;
  if (std::abs(previous) <= kNearZero) {
    if (std::abs(current) <= kNearZero) return 0.0;
    return std::nullopt;
  }
  return percent_change(previous, current);
}

bool all_finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

double signed_share_pct(double part, double whole) {
  return std::fabs(whole) > kNearZero ? part / whole * 100.0 : 0.0;
}

}  // namespace tallowmere::base
