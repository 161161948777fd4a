#include "base/format.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "base/numbers.h"
#include "base/test_files.h"

namespace tallowmere::base {
namespace {

using testing::bits_of;
using testing::kInf;
using testing::kNaN;

std::string format_json_number(double value) {
  std::string out;
  append_json_number(out, value);
  return out;
}

TEST(FormatNumber, Table) {
  struct Case {
    double value;
    unsigned decimals;
    std::string_view text;
  };
  const Case cases[] = {
      {1234567.891, 2, "1_234_567.89"},
      {-1234.5, 2, "-1_234.50"},
      {100, 2, "100.00"},
      {1000, 2, "1_000.00"},
      {999999.999, 2, "1_000_000.00"},
      {0.125, 2, "0.12"},  // exact ties keep the even digit
      {0.375, 2, "0.38"},
      {2.675, 2, "2.67"},  // the double holds slightly less than 2.675
      {-0.004, 2, "-0.00"},
      {-0.0, 2, "-0.00"},
      {1234, 4, "1_234.0000"},
      {12.3456789, 4, "12.3457"},
      {1e21, 2, "1_000_000_000_000_000_000_000.00"},
      // Not finite: the texts of format_fixed, with no point or grouping after them.
      {kInf, 2, "inf"},
      {-kInf, 2, "-inf"},
      {kNaN, 2, "NaN"},
      {-kNaN, 2, "NaN"},
      {12, 2, "12.00"},
      {123456, 2, "123_456.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_number(c.value, c.decimals), c.text) << c.value;
  }
  EXPECT_FALSE(std::signbit(kNaN));
  EXPECT_TRUE(std::signbit(-kNaN));
}

TEST(FormatNumberPlus, Table) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {12.5, "+12.50"},
      {0, "+0.00"},
      {-3.25, "-3.25"},
      {-0.004, "-0.00"},
      {kInf, "+inf"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {-kInf, "-inf"},
      {-0.0, "+0.00"},  // not negative, so "+" and
                        // no second sign
      {1234.5, "+1_234.50"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_number_plus(c.value), c.text) << c.value;
  }
}

TEST(FormatSignedAmount, Table) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {1234.5, "+1,234.50"}, {-1234567.891, "-1,234,567.89"},
      {0, "+0.00"},          {-0.0, "+0.00"},
      {-0.004, "-0.00"},     {kNaN, "NaN"},
      {-kNaN, "NaN"},        {kInf, "+inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_signed_amount(c.value), c.text) << c.value;
  }
}

TEST(FormatPercentChange, Table) {
  const double nan = std::nan("");
  struct Case {
    double previous, current;
    unsigned decimals;
    std::string_view text;
  };
  const Case cases[] = {
      {10, 12, 1, "+20.0%"},     {-200, -100, 2, "+50.00%"}, {8, 6, 1, "-25.0%"}, {0, 0, 1, "+0.0%"},
      {0, 3, 1, "n/a (from 0)"}, {0, -3, 2, "n/a (from 0)"}, {nan, 6, 1, "n/a"},  {6, nan, 1, "n/a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_percent_change(c.previous, c.current, c.decimals), c.text)
        << c.previous << " -> " << c.current;
  }
}

TEST(FormatFixed, ExactRoundingAndSpecialValues) {
  struct Case {
    double value;
    unsigned decimals;
    std::string_view text;
    std::string_view plus;
  };
  const Case cases[] = {
      {0.123456789, 8, "0.12345679", "+0.12345679"},
      {-0.000000001, 8, "-0.00000000", "-0.00000000"},
      {0.1 + -0.1, 8, "0.00000000", "+0.00000000"},
      {-0.0, 2, "-0.00", "-0.00"},
      {kNaN, 8, "NaN", "NaN"},
      {-kNaN, 8, "NaN", "NaN"},
      {kInf, 8, "inf", "+inf"},
      {-kInf, 1, "-inf", "-inf"},
      {2.5, 0, "2", "+2"},
      {1e300, 1,
       "10000000000000000525047602552044202487044685811081591549158541155118024579889081957863713750804478640"
       "43704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953"
       "234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160."
       "0",
       ""},
      {-1.7976931348623157e308, 0,
       "-1797693134862315708145274237317043567980705675258449965989174768031572607800285387605895586327668781"
       "71540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868"
       "50845513394230458323690322294816580855933212334827479782620414472316873817718091929988125040402618412"
       "4858368",
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.value;
    if (!c.plus.empty()) {
      EXPECT_EQ(format_fixed_plus(c.value, c.decimals), c.plus) << c.value;
    }
  }
  std::string big = format_fixed(1.0, 500);
  EXPECT_EQ(big.size(), 502u);
}

TEST(FormatShortest, PlainRoundTripText) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {100, "100"},
      {200.0 / 3.0, "66.66666666666667"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.0, "0"},
      {-0.0, "-0"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {123.25, "123.25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_shortest(c.value), c.text) << c.value;
  }
  EXPECT_EQ(format_shortest(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(JsonNumber, Layout) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {-3.0, "-3.0"},
      {0.5, "0.5"},
      {0.00012, "0.00012"},
      {0.00001, "0.00001"},  // exponent -5: still plain
      {0.000001, "1e-6"},    // exponent -6
      {0.0000015, "1.5e-6"},
      {123.25, "123.25"},
      {1000000000000000.0, "1000000000000000.0"},  // exponent 15: still plain
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1.5e-7, "1.5e-7"},
      {2.5e-300, "2.5e-300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {-42.0, "-42.0"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_json_number(c.value), c.text) << c.value;
  }
}

// Splits a JSON number text into its significant digits (at most 17) and the decimal exponent
// of the first one.
struct Digits {
  char d[32];
  int n = 0;
  int exponent = 0;
};

Digits significant_digits(std::string_view text) {
  Digits out;
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = text.substr(e + 1);
    bool neg = ex.front() == '-';
    ex.remove_prefix(1);
    for (char c : ex) exp10 = exp10 * 10 + (c - '0');
    if (neg) exp10 = -exp10;
  }
  size_t dot = mantissa.find('.');
  int int_len = static_cast<int>(dot == std::string_view::npos ? mantissa.size() : dot);
  int first = -1;
  int index = 0;
  for (char c : mantissa) {
    if (c == '.') continue;
    if (first < 0 && c != '0') first = index;
    if (first >= 0) out.d[out.n++] = c;
    ++index;
  }
  while (out.n > 1 && out.d[out.n - 1] == '0') --out.n;
  out.exponent = int_len - first - 1 + exp10;
  return out;
}

// The double nearest to the decimal d1.d2...dn x 10^exponent.
double decimal_value(const char* digits, int n, int exponent) {
  char buf[64];
  std::memcpy(buf, digits, static_cast<size_t>(n));
  int len = n;
  buf[len++] = 'e';
  auto res = std::to_chars(buf + len, buf + sizeof buf, exponent - n + 1);
  return parse_decimal(std::string_view(buf, static_cast<size_t>(res.ptr - buf))).value();
}

// For millions of doubles, the JSON text reads back to the same bits, and no decimal with one
// significant digit fewer reads back to it (so no shorter text exists).
TEST(JsonNumber, RoundTripsWithTheFewestDigits) {
  std::mt19937_64 rng(20240315);
  std::uniform_real_distribution<double> everyday(-1e6, 1e6);
  const int kCount = 2'000'000;
  std::string text;
  for (int i = 0; i < kCount; ++i) {
    double value;
    if (i % 2 == 0) {
      uint64_t b = rng();
      std::memcpy(&value, &b, sizeof value);
      if (!std::isfinite(value)) continue;
    } else {
      value = everyday(rng);
    }
    text.clear();
    append_json_number(text, value);
    auto back = parse_decimal(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(bits_of(*back), bits_of(value)) << text;
    if (value == 0.0) continue;

    Digits digits = significant_digits(text);
    if (digits.n <= 1) continue;
    // The candidates with one digit fewer on either side of the value: when neither reads back
    // to the value, no shorter decimal does (the decimals that read back to a double form an
    // interval around it).
    Digits up = digits;
    --up.n;
    int k = up.n - 1;
    while (k >= 0 && up.d[k] == '9') up.d[k--] = '0';
    if (k >= 0) {
      ++up.d[k];
    } else {
      up.d[0] = '1';
      ++up.exponent;
    }
    double lower = decimal_value(digits.d, digits.n - 1, digits.exponent);
    double upper = decimal_value(up.d, up.n, up.exponent);
    double magnitude = std::fabs(value);
    ASSERT_NE(bits_of(lower), bits_of(magnitude)) << text;
    ASSERT_NE(bits_of(upper), bits_of(magnitude)) << text;
  }
}

// Short decimal fractions (prices, their halves, whole counts, small shares) have their digits
// found without the general conversion while the value times 10^decimals stays below 2^50: for
// every number of decimals up to 17 and past, values at and next to such decimals, near the bound
// and far from it, get the digits and exponent of the standard library's shortest conversion.
TEST(JsonNumber, ShortDecimalsGetTheShortestDigits) {
  std::mt19937_64 rng(20250101);
  auto expect_shortest = [](double value) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const Digits want = significant_digits(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
    const std::string text = format_json_number(value);
    const Digits got = significant_digits(text);
    ASSERT_EQ(std::string_view(got.d, static_cast<size_t>(got.n)),
              std::string_view(want.d, static_cast<size_t>(want.n)))
        << text << " against " << buf;
    ASSERT_EQ(got.exponent, want.exponent) << text << " against " << buf;
  };
  const double bound = 0x1p50;
  for (int decimals = 0; decimals <= 20; ++decimals) {
    const double scale = std::pow(10.0, decimals);
    for (int i = 0; i < 4000; ++i) {
      // Integers of every size up to and past 2^50, divided by 10^decimals: the double nearest
      // that decimal, and the doubles on either side of it.
      const int digits = 1 + static_cast<int>(rng() % 17);
      const auto m = static_cast<double>(rng() % static_cast<uint64_t>(std::pow(10.0, digits)) + 1);
      const double value = m / scale;
      for (double v : {value, std::nextafter(value, 0.0), std::nextafter(value, kInf)}) expect_shortest(v);
    }
    for (double m : {bound - 1, bound, bound + 1, bound / 10 - 1, bound / 2 + 1}) expect_shortest(m / scale);
  }
  // The mean of two prices, and sums of a few.
  for (int i = 0; i < 100000; ++i) {
    const double a = static_cast<double>(rng() % 100000) / 100.0;
    const double b = static_cast<double>(rng() % 100000) / 100.0;
    expect_shortest((a + b) / 2);
    expect_shortest(a + b + 0.1);
  }
}

}  // namespace
}  // namespace tallowmere::base
