#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tallowmere::base {
namespace {

TEST(Utf8Validation, FindsFirstInvalidByte) {
  struct Case {
    std::string bytes;
    std::optional<size_t> invalid_at;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii text that is longer than sixteen bytes", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
      {"\xF0\x9F\x98\x80 emoji", std::nullopt},
      {"\xEF\xBB\xBF"
       "bom",
       std::nullopt},
      {"abc\xFF", 3},
      {"0123456789abcdefghij\xC3", 20},  // truncated two-byte sequence after a fast run
      {"ab\xC0\xAF", 2},                 // overlong "/"
      {"ab\xE0\x80\xAF", 2},             // overlong three-byte form
      {"x\xED\xA0\x80", 1},              // surrogate U+D800
      {"x\xF4\x90\x80\x80", 1},          // above U+10FFFF
      {"\xC3\xA9\x80", 2},               // stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_invalid_utf8(c.bytes), c.invalid_at) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.invalid_at.has_value()) << c.bytes;
  }
}

TEST(Utf8Trim, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"  Region \t", "Region"},
      {"\n\r\v\f x \v", "x"},
      {"\xC2\xA0"
       "a b\xE3\x80\x80",
       "a b"},  // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\x8A\xE2\x80\xA8x\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80\xC2\x85", "x"},
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // ZERO WIDTH SPACE is not white space
      {"   ", ""},
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {" \xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
  }
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(Utf8Trim, AsciiTrimLeavesOtherWhiteSpace) {
  EXPECT_EQ(trim_ascii(" \t\r\n\fdate \n"), "date");
  EXPECT_EQ(trim_ascii("\xC2\xA0"
                       "x "),
            "\xC2\xA0"
            "x");
  EXPECT_EQ(trim_ascii("\vx"), "\vx");
  EXPECT_EQ(trim_ascii("   "), "");
}

TEST(Utf8Case, FullLowerCasing) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"Net Revenue", "net revenue"},
      {"ORDER_DATE", "order_date"},
      {"\xC3\x84pfel", "\xC3\xA4pfel"},  // Äpfel
      {"\xC4\xB0", "i\xCC\x87"},         // İ lengthens to i + combining dot
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ, final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ: non-final sigma
      {"Stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
  }
  // Long text with one non-ASCII character takes the ICU path and still lower-cases all of it.
  std::string long_text(1000, 'A');
  long_text += "\xC3\x84";
  EXPECT_EQ(to_lower(long_text), std::string(1000, 'a') + "\xC3\xA4");
}

TEST(Utf8Case, AsciiFoldingTouchesOnlyAtoZ) {
  EXPECT_EQ(ascii_lower("REGION \xC3\x84"), "region \xC3\x84");
  EXPECT_TRUE(equals_ignore_ascii_case("REGION", "region"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(equals_ignore_ascii_case("abc", "abcd"));
  EXPECT_FALSE(equals_ignore_ascii_case("@", "`"));  // neighbours of A-Z are not letters
}

TEST(Utf8Lossy, OneReplacementPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string decoded;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated three-byte sequence: one subpart
      {"\xE2\x82x", r + "x"},
      {"\xF0\x9F\x98", r},          // truncated four-byte sequence
      {"\xC0\xAF", r + r},          // overlong: each byte on its own
      {"\xED\xA0\x80", r + r + r},  // surrogate: lead byte cannot continue
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\x80\x80", r + r},
      {"\xC3\xA9\xC3", "\xC3\xA9" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.decoded) << c.bytes;
  }
}

TEST(Utf8Cut, CutsOnCharacterBoundary) {
  const std::string text =
      "ab\xC3\xA9"
      "cd";  // a b é c d
  EXPECT_EQ(truncate_utf8(text, 100), text);
  EXPECT_EQ(truncate_utf8(text, 4), "ab\xC3\xA9");
  EXPECT_EQ(truncate_utf8(text, 3), "ab");  // byte 3 lies inside é
  EXPECT_EQ(truncate_utf8(text, 0), "");
  EXPECT_TRUE(is_char_boundary(text, 2));
  EXPECT_FALSE(is_char_boundary(text, 3));
  EXPECT_TRUE(is_char_boundary(text, text.size()));
  EXPECT_FALSE(is_char_boundary(text, text.size() + 1));
}

TEST(Utf8Codec, DecodeAndEncodeAgree) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::string rebuilt;
  size_t pos = 0;
  std::u32string cps;
  while (pos < text.size()) cps.push_back(decode_next(text, pos));
  EXPECT_EQ(cps, (std::u32string{U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}));
  for (char32_t cp : cps) append_utf8(rebuilt, cp);
  EXPECT_EQ(rebuilt, text);
  std::string bad;
  append_utf8(bad, 0xD800);
  EXPECT_EQ(bad, "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tallowmere::base
