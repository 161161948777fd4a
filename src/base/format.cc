#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "base/check.h"
#include "base/numbers.h"

namespace tallowmere::base {

namespace {

// The shortest decimal that reads back to a finite, non-zero magnitude: digits d1 d2 ... dn
// (no leading or trailing zeros) and the exponent e of d1, so the value is d1.d2...dn x 10^e.
struct Shortest {
  char digits[24];
  int count = 0;
  int exponent = 0;
};

// The shortest decimal of a magnitude that is a short decimal fraction (a price, the mean of two
// prices, a count), found without the general conversion: the first d from 0 up for which an
// integer m reads back to the magnitude as m x 10^-d. While m stays below 2^50, that d is the
// fewest decimals, m the only integer that reads back, and so m's digits are the shortest ones:
//   - m / 10^d, two exact doubles divided, is the double nearest m x 10^-d, what reading the
//     decimal gives;
//   - the reals that read back to the magnitude lie within half its spacing, less than 1/8 apart
//     from it times 10^d below 2^50, so at most one integer is among them, and the product,
//     rounded by at most 1/16, lies within 3/16 of that integer: a product farther than that from
//     every integer has none, and the one nearest it is the only candidate;
//   - fewer digits would need fewer decimals, which the smaller d refused (a whole magnitude below
//     2^50 has no shorter form than its own digits, trailing zeros dropped).
// False when no d up to 17 gives one below 2^50; the general conversion then decides.
bool short_decimal(double magnitude, Shortest& s) {
  static constexpr double kPow10[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                      1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
  constexpr double kBelow = 0x1p50;
  for (int d = 0; d < static_cast<int>(std::size(kPow10)); ++d) {
    const double scaled = magnitude * kPow10[d];
    if (scaled >= kBelow) return false;
    const auto m = static_cast<uint64_t>(scaled + 0.5);
    const auto nearest = static_cast<double>(m);
    if (std::fabs(scaled - nearest) > 0.1875 || m == 0 || nearest / kPow10[d] != magnitude) continue;
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, m);
    int count = static_cast<int>(res.ptr - buf);
    s.exponent = count - 1 - d;
    while (count > 1 && buf[count - 1] == '0') --count;
    std::memcpy(s.digits, buf, static_cast<size_t>(count));
    s.count = count;
    return true;
  }
  return false;
}

Shortest shortest_decimal(double magnitude) {
  if (Shortest s; short_decimal(magnitude, s)) return s;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  TM_CHECK(res.ec == std::errc());
  Shortest s;
  const char* p = buf;
  while (p < res.ptr && *p != 'e') {
    if (*p != '.') s.digits[s.count++] = *p;
    ++p;
  }
  TM_CHECK(p < res.ptr && s.count > 0);
  ++p;  // 'e'
  bool negative = *p == '-';
  ++p;
  int e = 0;
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  s.exponent = negative ? -e : e;
  return s;
}

// Plain notation of d1.d2...dn x 10^e; `point_zero` adds ".0" to whole values.
void append_plain(std::string& out, const Shortest& s, bool point_zero) {
  int point = s.exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(s.digits, static_cast<size_t>(s.count));
  } else if (point >= s.count) {
    out.append(s.digits, static_cast<size_t>(s.count));
    out.append(static_cast<size_t>(point - s.count), '0');
    if (point_zero) out.append(".0");
  } else {
    out.append(s.digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(s.digits + point, static_cast<size_t>(s.count - point));
  }
}

// Writes `text` (sign-free digits, optional fraction) with its integer digits grouped in threes.
void append_grouped(std::string& out, std::string_view text, char separator) {
  size_t dot = text.find('.');
  std::string_view integer = text.substr(0, dot);
  for (size_t i = 0; i < integer.size(); ++i) {
    size_t from_right = integer.size() - i;
    if (i > 0 && from_right % 3 == 0) out.push_back(separator);
    out.push_back(integer[i]);
  }
  out.push_back('.');
  if (dot != std::string_view::npos) out.append(text.substr(dot + 1));
}

}  // namespace

void append_fixed(std::string& out, double value, unsigned decimals) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  // The largest double has 309 integer digits.
  char stack_buf[400];
  size_t need = 320 + decimals;
  std::string heap;
  char* buf = stack_buf;
  if (need > sizeof stack_buf) {
    heap.resize(need);
    buf = heap.data();
  }
  auto res = std::to_chars(buf, buf + need, value, std::chars_format::fixed, static_cast<int>(decimals));
  TM_CHECK(res.ec == std::errc());
  // to_chars writes "-0.00" for negative zero, as the sign-bit rule wants.
  out.append(buf, res.ptr);
}

std::string format_fixed(double value, unsigned decimals) {
  std::string out;
  append_fixed(out, value, decimals);
  return out;
}

std::string format_fixed_plus(double value, unsigned decimals) {
  std::string out;
  if (!std::isnan(value) && !std::signbit(value)) out.push_back('+');
  append_fixed(out, value, decimals);
  return out;
}

std::string format_shortest(double value) {
  if (std::isnan(value)) return "NaN";
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  double magnitude = std::fabs(value);
  if (std::isinf(magnitude)) {
    out.append("inf");
  } else if (magnitude == 0.0) {
    out.push_back('0');
  } else {
    append_plain(out, shortest_decimal(magnitude), false);
  }
  return out;
}

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  double magnitude = std::fabs(value);
  if (magnitude == 0.0) {
    out.append("0.0");
    return;
  }
  Shortest s = shortest_decimal(magnitude);
  if (s.exponent >= -5 && s.exponent <= 15) {
    append_plain(out, s, true);
    return;
  }
  out.push_back(s.digits[0]);
  if (s.count > 1) {
    out.push_back('.');
    out.append(s.digits + 1, static_cast<size_t>(s.count - 1));
  }
  out.push_back('e');
  out.push_back(s.exponent < 0 ? '-' : '+');
  out.append(std::to_string(s.exponent < 0 ? -s.exponent : s.exponent));
}

std::string format_number(double value, unsigned decimals) {
  // A figure that is not a number has no digits to group or point to write: it prints as
  // format_fixed prints it ("NaN", "inf", "-inf").
  if (!std::isfinite(value)) return format_fixed(value, decimals);
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  std::string body = format_fixed(std::fabs(value), decimals);
  append_grouped(out, body, '_');
  return out;
}

std::string format_number_plus(double value) {
  if (value >= 0) {
    // Negative zero passes the test; it is written without its sign, so the text never reads
    // "+-0.00".
    return "+" + format_number(std::fabs(value), 2);
  }
  return format_number(value, 2);
}

std::string format_signed_amount(double value) {
  // A figure that is not a number has no sign or digits to group: it prints as format_fixed_plus
  // prints it ("NaN", "+inf", "-inf").
  if (!std::isfinite(value)) return format_fixed_plus(value, 2);
  std::string out(1, value >= 0 ? '+' : '-');
  append_grouped(out, format_fixed(std::fabs(value), 2), ',');
  return out;
}

std::string format_number_or_none(double value, unsigned decimals) {
  return std::isnan(value) ? std::string(kNoFigure) : format_number(value, decimals);
}

std::string format_number_plus_or_none(double value) {
  return std::isnan(value) ? std::string(kNoFigure) : format_number_plus(value);
}

std::string format_percent_change(double previous, double current, unsigned decimals) {
  const std::optional<double> pct = percent_change_or_none(previous, current);
  if (pct) return format_fixed_plus(*pct, decimals) + "%";
  return std::string(std::isnan(previous) || std::isnan(current) ? kPercentOfNone : kPercentFromZero);
}

}  // namespace tallowmere::base
