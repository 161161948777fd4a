#include "base/numbers.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>

#include "base/test_files.h"

namespace tallowmere::base {
namespace {

using testing::bits_of;

TEST(ParseUnsigned, Grammar) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> value;
    std::string_view reason;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"+7", 7, ""},
      {"007", 7, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", std::nullopt, kIntTooLarge},
      {"99999999999999999999999", std::nullopt, kIntTooLarge},
      {"", std::nullopt, kIntEmpty},
      {"+", std::nullopt, kIntInvalidDigit},
      {"-1", std::nullopt, kIntInvalidDigit},
      {"-0", std::nullopt, kIntInvalidDigit},
      {" 1", std::nullopt, kIntInvalidDigit},
      {"1 ", std::nullopt, kIntInvalidDigit},
      {"1.0", std::nullopt, kIntInvalidDigit},
      {"0x10", std::nullopt, kIntInvalidDigit},
      {"99999999999999999999x", std::nullopt, kIntInvalidDigit},
  };
  for (const auto& c : cases) {
    std::string_view reason;
    auto got = parse_unsigned(c.text, &reason);
    EXPECT_EQ(got, c.value) << "'" << c.text << "'";
    if (!c.value) {
      EXPECT_EQ(reason, c.reason) << "'" << c.text << "'";
    }
  }
}

TEST(ParseDecimal, Accepted) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view text;
    double value;
  };
  const Case cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"+1.5", 1.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"2.5e-3", 0.0025},
      {"0.1", 0.1},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0e999999999999", 0.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"4.9e-324", 4.9e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001e400",
       inf},
  };
  for (const auto& c : cases) {
    auto got = parse_decimal(c.text);
    ASSERT_TRUE(got.has_value()) << "'" << c.text << "'";
    EXPECT_EQ(bits_of(*got), bits_of(c.value)) << "'" << c.text << "' gave " << *got;
  }
  for (std::string_view nan : {"nan", "NaN", "-nan", "+NAN"}) {
    auto got = parse_decimal(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
}

// The fast path for short decimals must give exactly what the general conversion gives.
TEST(ParseDecimal, ShortDecimalsMatchTheGeneralConversion) {
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 17;
  };
  for (int i = 0; i < 200000; ++i) {
    std::string text = std::to_string(next() % 100000000000ULL);
    size_t point = next() % (text.size() + 1);
    if (point < text.size()) text.insert(point, ".");
    if (next() % 4 == 0) text += "e" + std::to_string(static_cast<int>(next() % 50) - 25);
    if (next() % 3 == 0) text.insert(0, "-");
    double expected = 0;
    std::string_view body = text;
    bool negative = body.front() == '-';
    if (negative) body.remove_prefix(1);
    std::from_chars(body.data(), body.data() + body.size(), expected);
    if (negative) expected = -expected;
    auto got = parse_decimal(text);
    ASSERT_TRUE(got.has_value()) << text;
    ASSERT_EQ(bits_of(*got), bits_of(expected)) << text;
  }
}

TEST(ParseDecimal, Rejected) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  const Case cases[] = {
      {"", kFloatEmpty},      {"+", kFloatInvalid},     {"-", kFloatInvalid},      {".", kFloatInvalid},
      {"1e", kFloatInvalid},  {"1e+", kFloatInvalid},   {"e5", kFloatInvalid},     {" 1", kFloatInvalid},
      {"1 ", kFloatInvalid},  {"0x1p3", kFloatInvalid}, {"nan(1)", kFloatInvalid}, {"infin", kFloatInvalid},
      {"1,5", kFloatInvalid}, {"--1", kFloatInvalid},   {"1.2.3", kFloatInvalid},  {"$1", kFloatInvalid},
  };
  for (const auto& c : cases) {
    std::string_view reason;
    EXPECT_FALSE(parse_decimal(c.text, &reason).has_value()) << "'" << c.text << "'";
    EXPECT_EQ(reason, c.reason) << "'" << c.text << "'";
  }
}

TEST(PercentChange, NoneFromABaseOfZeroOrASideWithoutValue) {
  const double nan = std::nan("");
  struct Case {
    double previous, current;
    std::optional<double> pct;
  };
  const Case cases[] = {
      {-200, -100, 50},       {200, 50, -75},         {0, 0, 0},
      {1e-13, -1e-13, 0},     {0, 3, std::nullopt},   {1e-13, -5, std::nullopt},
      {nan, 5, std::nullopt}, {5, nan, std::nullopt}, {nan, nan, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_change_or_none(c.previous, c.current), c.pct) << c.previous << " -> " << c.current;
  }
}

}  // namespace
}  // namespace tallowmere::base
