/*
 * Tests the number parsers and percent_change_or_none. Table cases pin parse_unsigned and
 * parse_decimal values and refusal reasons. Seeded random loops check that parse_short_decimal, a
 * fast path, gives the same bits as parse_decimal and std::from_chars, and answers exactly the
 * plain short decimals. Doubles are compared through bits_of, so a negative zero or a result one
 * ulp off fails where == would pass.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <string>

#include "base/test_files.h"

namespace tallowmere::base {
namespace {

using testing::bits_of;

// A plus sign and leading zeros are accepted. A minus sign, spaces, a point or a hex prefix are
// refused. Past the largest value the reason is kIntTooLarge, but an overflowing run followed by a
// bad byte reports kIntInvalidDigit.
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
    // The reason is compared only when parsing fails, so what parse_unsigned leaves in it on
    // success is not checked.
    std::string_view reason;
    auto got = parse_unsigned(c.text, &reason);
    EXPECT_EQ(got, c.value) << "'" << c.text << "'";
    if (!c.value) {
      EXPECT_EQ(reason, c.reason) << "'" << c.text << "'";
    }
  }
}

// Overflow must give an infinity of the text's sign, underflow a zero of that sign, and a huge
// exponent on a zero significand must stay zero rather than overflow.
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
  // NaN has many bit patterns and never equals itself, so only isnan is checked; the sign of
  // "-nan" is not.
  for (std::string_view nan : {"nan", "NaN", "-nan", "+NAN"}) {
    auto got = parse_decimal(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
}

// The fast path for short decimals must give exactly what the general conversion gives.
TEST(ParseDecimal, ShortDecimalsMatchTheGeneralConversion) {
  // A fixed seed makes every run see the same texts. The shift drops the low bits of this
  // power-of-two-modulus linear congruential step, whose periods are short.
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 17;
  };
  for (int i = 0; i < 200000; ++i) {
    // Up to 11 digits. The point takes one of size+1 slots, and the last slot means no point: for
    // "123", slot 0 gives ".123" and slot 3 leaves "123".
    std::string text = std::to_string(next() % 100000000000ULL);
    size_t point = next() % (text.size() + 1);
    if (point < text.size()) text.insert(point, ".");
    // One text in four gets an exponent from -25 to 24, which keeps every value finite and
    // nonzero-or-exact for from_chars.
    if (next() % 4 == 0) text += "e" + std::to_string(static_cast<int>(next() % 50) - 25);
    if (next() % 3 == 0) text.insert(0, "-");
    double expected = 0;
    std::string_view body = text;
    // The sign is read apart and applied to the magnitude, so the reference never depends on how
    // from_chars treats a leading sign.
    bool negative = body.front() == '-';
    if (negative) body.remove_prefix(1);
    std::from_chars(body.data(), body.data() + body.size(), expected);
    if (negative) expected = -expected;
    auto got = parse_decimal(text);
    ASSERT_TRUE(got.has_value()) << text;
    ASSERT_EQ(bits_of(*got), bits_of(expected)) << text;
  }
}

// The short path answers exactly the plain short decimals, each with the bits parse_decimal gives.
TEST(ParseShortDecimal, TakesPlainShortDecimalsOnly) {
  struct Case {
    std::string_view text;
    std::optional<double> value;
  };
  // Taken are a sign, digits, at most one point, and at most 16 bytes after the sign, with a digit
  // value up to 2^53. So 9007199254740992 is taken and 9007199254740993 is not, and 17
  // zeros-and-one is refused. An exponent, a word, a stray byte, NUL or a high byte all refuse.
  const Case cases[] = {
      {"444.35", 444.35},
      {"-12", -12.0},
      {"+7", 7.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"00012.500", 12.5},
      {"12345678", 12345678.0},
      {"123456789", 123456789.0},
      {"1234567.12345678", 1234567.12345678},
      {"12345678.1234567", 12345678.1234567},
      {"9007199254740992", 9007199254740992.0},
      {"0000000000000001", 1.0},
      {"00000000000000.1", 0.1},
      {"0.12345678901234", 0.12345678901234},
      {"-.000000000000001", -1e-15},
      // Not taken: parse_decimal reads these, or refuses them.
      {"9007199254740993", std::nullopt},
      {"9999999999999999", std::nullopt},
      {"00000000000000001", std::nullopt},
      {"12345678901234567", std::nullopt},
      {"1e3", std::nullopt},
      {"inf", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"-.", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1..", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"1-", std::nullopt},
      {"$1", std::nullopt},
      {"1,000", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {std::string_view("1\0", 2), std::nullopt},
      {std::string_view("1.\0", 3), std::nullopt},
      {"12345678\xff", std::nullopt},
      {"\x8a"
       "9",
       std::nullopt},
      {"1/2", std::nullopt},
      {"9:0", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<double> got = parse_short_decimal(c.text);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << "'" << c.text << "'";
    if (got) {
      EXPECT_EQ(bits_of(*got), bits_of(*c.value)) << "'" << c.text << "'";
    }
  }
  // All-zero digits after a minus must still give negative zero.
  EXPECT_EQ(bits_of(parse_short_decimal("-0").value()), bits_of(-0.0));
  EXPECT_EQ(bits_of(parse_short_decimal("-0.000").value()), bits_of(-0.0));
}

// Random texts made of the bytes that matter to a number (digits, points, signs, exponents,
// grouping, bytes that carry in the word arithmetic), of every length up to 20: where the short
// path answers it gives the bits of parse_decimal and of from_chars, and it answers every plain
// short decimal.
TEST(ParseShortDecimal, AgreesWithTheFullGrammarOnRandomTexts) {
  uint64_t state = 99;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  // Digits appear four times to weigh the draw toward them. '/' and ':' sit just outside '0'..'9',
  // and the NUL and high bytes test that the word arithmetic does not carry a non-digit into a
  // digit.
  const std::string alphabet =
      std::string("0123456789012345678901234567890123456789..-+eE,$ /:") + '\0' + "\x8a\xff\x80\x30\x39";
  for (int i = 0; i < 400000; ++i) {
    std::string text;
    // Lengths 0 to 20 straddle the 16-byte limit.
    const std::size_t size = next() % 21;
    // Half the texts are seven-in-eight digits, so plain short decimals come up often enough to
    // test the other direction.
    const bool digits_only = next() % 2 == 0;
    for (std::size_t k = 0; k < size; ++k) {
      text += digits_only && next() % 8 != 0 ? static_cast<char>('0' + next() % 10)
                                             : alphabet[next() % alphabet.size()];
    }
    const std::optional<double> fast = parse_short_decimal(text);
    const std::optional<double> full = parse_decimal(text);
    if (fast) {
      ASSERT_TRUE(full.has_value()) << "'" << text << "'";
      ASSERT_EQ(bits_of(*fast), bits_of(*full)) << "'" << text << "'";
      // std::from_chars refuses a leading '+', so either sign is skipped and a minus reapplied.
      const std::size_t signed_at = text[0] == '-' || text[0] == '+' ? 1 : 0;
      // A failed from_chars leaves -1, which can never match a parsed magnitude.
      double magnitude = -1;
      std::from_chars(text.data() + signed_at, text.data() + text.size(), magnitude);
      ASSERT_EQ(bits_of(*fast), bits_of(text[0] == '-' ? -magnitude : magnitude)) << "'" << text << "'";
    }
    // Plain: a sign, then digits with at most one point, 1 to 16 bytes, digits at most 2^53.
    std::string_view body = text;
    // The reference predicate for "plain", built independently of the parser.
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
    std::string digits;
    std::size_t points = 0;
    for (char c : body) {
      if (c == '.') {
        ++points;
      } else if (c >= '0' && c <= '9') {
        digits += c;
      } else {
        // Any other byte forces points past one, so the text cannot count as plain.
        points = 2;
      }
    }
    // The 16-byte limit counts the point too. At most 16 digits always fit stoull, and the 2^53
    // bound is where every integer is still exact in a double.
    const bool plain = !body.empty() && body.size() <= 16 && points <= 1 && !digits.empty() &&
                       std::stoull(digits) <= (uint64_t{1} << 53);
    ASSERT_EQ(fast.has_value(), plain) << "'" << text << "'";
  }
}

// A cell that ends its buffer: no byte after it is read (AddressSanitizer watches the allocations,
// each exactly as long as its text).
TEST(ParseShortDecimal, ReadsNothingPastTheText) {
  // Sizes 0 to 18 cross the 16-byte limit. The middle byte is a 9 or a point, the rest cycle
  // '1'..'9'. Each allocation is exactly the text's length, so any read past it is a heap overflow
  // AddressSanitizer reports, including at size 0.
  for (std::size_t size = 0; size <= 18; ++size) {
    for (const char* fill : {"9", "."}) {
      auto bytes = std::make_unique<char[]>(size);
      for (std::size_t k = 0; k < size; ++k)
        bytes[k] = k == size / 2 ? fill[0] : static_cast<char>('1' + k % 9);
      const std::string_view text(bytes.get(), size);
      const std::optional<double> fast = parse_short_decimal(text);
      if (fast) {
        EXPECT_EQ(bits_of(*fast), bits_of(parse_decimal(text).value())) << text;
      }
    }
  }
}

// Only the empty text reports kFloatEmpty. Hex floats, NaN payloads, truncated words, separators
// and extra signs or points all report kFloatInvalid.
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

// The change is taken against the magnitude of the previous value: -200 to -100 is (-100+200)/200
// = +50%. A base as small as 1e-13 counts as zero, which gives 0 when the current value is also
// that near zero and none otherwise. A NaN on either side gives none.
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
