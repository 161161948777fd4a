#include "base/prompt_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tallowmere::base {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(PromptText, ShortTextsKeptControlsEscapedInPlainTextOnly) {
  struct Case {
    std::string name;
    std::string text;
    std::string plain;
    std::string json;
  };
  const std::string at_bound(kPromptTextBytes, 'a');
  const Case cases[] = {
      {"an ordinary label", "North | Web", "North | Web", "North | Web"},
      {"non-ASCII and backslashes stay", "Z\xC3\xBCrich \\ 5", "Z\xC3\xBCrich \\ 5", "Z\xC3\xBCrich \\ 5"},
      {"a NUL byte", std::string("No\0rth", 6), "No\\x00rth", std::string("No\0rth", 6)},
      {"tab, line feed and an escape sequence", "a\tb\nc\x1b[31m", "a\\tb\\nc\\x1b[31m", "a\tb\nc\x1b[31m"},
      {"a bidirectional control", "x\xE2\x80\xAEy", "x\\u202ey", "x\xE2\x80\xAEy"},
      {"exactly at the bound", at_bound, at_bound, at_bound},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prompt_text(c.text), c.plain) << c.name;
    EXPECT_EQ(prompt_json_text(c.text), c.json) << c.name;
  }
}

TEST(PromptText, LongTextsShortenedWithTheirLength) {
  struct Case {
    std::string name;
    std::string text;
    std::string kept;  // the part before the ellipsis
  };
  const size_t n = kPromptTextBytes;
  const std::string a(n - 3, 'a');
  const Case cases[] = {
      {"one byte over the bound", std::string(n + 1, 'L'), std::string(n, 'L')},
      {"140 KB", std::string(140'000, 'L'), std::string(n, 'L')},
      // A two-byte character across the bound is left out whole.
      {"a character across the bound", std::string(n - 1, 'a') + "\xC3\xBC" + "tail",
       std::string(n - 1, 'a')},
      // "12,345.67" across the bound: none of it is kept, so no figure the text does not hold
      // (12 here) appears in the prompt.
      {"a number across the bound", a + " 12,345.67 more", a + " "},
      {"a number ending at the bound", a + "123 more", a + "123"},
      {"a point after a number at the bound", a + "123.5 more", a},
      {"a minus sign starts the next number", a + "123-45 more", a + "123"},
      {"all digits", std::string(n + 10, '7'), ""},
  };
  for (const Case& c : cases) {
    const std::string said = kEllipsis + " (" + std::to_string(c.text.size()) + " bytes in all)";
    EXPECT_EQ(prompt_json_text(c.text), c.kept + said) << c.name;
    EXPECT_EQ(prompt_text(c.text), c.kept + said) << c.name;
  }
}

TEST(PromptText, ShortensBeforeEscaping) {
  // The bound counts the text's own bytes; the kept part is then escaped, and the length said is
  // the text's.
  const std::string text = std::string("\0", 1) + std::string(kPromptTextBytes, 'x');
  EXPECT_EQ(prompt_text(text), "\\x00" + std::string(kPromptTextBytes - 1, 'x') + kEllipsis + " (" +
                                   std::to_string(kPromptTextBytes + 1) + " bytes in all)");
}

}  // namespace
}  // namespace tallowmere::base
