// The escaped texts themselves: what changes and, as much, what does not (ordinary labels,
// paths and column names come back byte for byte). That the escaped text renders as written is
// checked through the page's renderer in factor_cli/outputs/html_page_test.cc.
#include "base/markdown_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowmere::base {
namespace {

struct Case {
  std::string_view text;
  std::string_view markdown;
};

TEST(MarkdownText, OrdinaryTextIsUnchanged) {
  const std::string_view texts[] = {
      "North",
      "(blank)",
      "order_date",
      "unit__price",
      "sum(units)",
      "a-b.c/d:e",
      "R&D",
      "A & B",
      "50% off!",
      "x < y",
      "#1 product",
      "-5%",
      "2024-03-15",
      "3.5",
      "C:\\data\\x.csv",
      "caf\xC3\xA9",
      "O'Brien",
      "a--b wait...",
      "{tmp}/x_1.md",
      "/tmp/tm_case_k_/out.md",
      "",
  };
  for (std::string_view text : texts) EXPECT_EQ(markdown_text(text), text) << text;
}

TEST(MarkdownText, EscapesOnlyWhereACharacterCanMeanSomething) {
  const Case cases[] = {
      {"[x](https://e.example)", "\\[x\\](https://e.example)"},
      {"a [x](y) [z]", "a [x\\](y) [z\\]"},
      {"scope [a=b], c", "scope [a=b], c"},
      {"![i](https://e.example/p.png)", "![i\\](https://e.example/p.png)"},
      {"x ![i](p.png)", "x ![i\\](p.png)"},
      {"<https://e.example>", "\\<https://e.example>"},
      {"<b>bold</b>", "\\<b>bold\\</b>"},
      {"*em* and **strong**", "\\*em\\* and \\*\\*strong\\*\\*"},
      {"~~gone~~", "\\~\\~gone\\~\\~"},
      {"a|b", "a\\|b"},
      {"North | Online", "North \\| Online"},
      {"a`b", "a\\`b"},
      {"&amp; &#35; &x; &x", "\\&amp; \\&#35; \\&x; &x"},
      {"a\\*b\\", "a\\\\\\*b\\\\"},
      // "_" only where it could open emphasis: not between letters or digits.
      {"_em_", "\\_em_"},
      {"a _b_ c", "a \\_b_ c"},
      {"x__y", "x__y"},
      {"(_x)", "(\\_x)"},
      {"caf\xC3\xA9_x", "caf\xC3\xA9\\_x"},
      // Line breaks, each one space.
      {"two\nlines", "two lines"},
      {"x\r\ny\rz", "x y z"},
      {"\n\n# Heading", "  \\# Heading"},
      // The first character, where it could start a block in a list item.
      {"# h", "\\# h"},
      {"####### h", "####### h"},
      {"> q", "\\> q"},
      {"- item", "\\- item"},
      {"+ item", "\\+ item"},
      {"+1", "+1"},
      {"---", "\\---"},
      {"- - -", "\\- - -"},
      {"1. first", "1\\. first"},
      {"12) twelfth", "12\\) twelfth"},
      {"1.5", "1.5"},
      {"___", "\\_\\_\\_"},
      {"_ _ _", "\\_ _ \\_"},
      {"[ ] task", "\\[ ] task"},
      {"[x]: https://e.example", "\\[x]: https://e.example"},
      // Four columns of blanks would open a code block in a list item; fewer would not.
      {"    *x*", "&#32;   \\*x\\*"},
      {"\t# h", "&#9;\\# h"},
      {"   x", "   x"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdown_text(c.text), c.markdown) << c.text;
}

TEST(MarkdownText, ListEscapesEachPartAndKeepsTheSeparator) {
  const std::vector<std::string> parts = {"a|b", "order_date", "*x*"};
  EXPECT_EQ(markdown_text_list(parts, ", "), "a\\|b, order_date, \\*x\\*");
  EXPECT_EQ(markdown_text_list({}, ", "), "");
}

TEST(MarkdownCodeSpan, FenceLongerThanAnyRunAndPaddingWhereNeeded) {
  const Case cases[] = {
      {"North | Online", "`North | Online`"},
      {"a`b", "``a`b``"},
      {"a``b`c", "```a``b`c```"},
      {"`x", "`` `x ``"},
      {"x`", "`` x` ``"},
      {" x ", "`  x  `"},
      {" x", "` x`"},
      {"  ", "`  `"},
      {"", "` `"},
      {"*em* [x](y) <b> \\", "`*em* [x](y) <b> \\`"},
      {"two\nlines\r\n", "`two lines `"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdown_code_span(c.text), c.markdown) << c.text;
}

}  // namespace
}  // namespace tallowmere::base
