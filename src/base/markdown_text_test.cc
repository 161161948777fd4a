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
      "\"quoted\" --count-only 'single'",
      "@home a @ b user@ a@",
      "www http:/x a:b//c",
      "x^2 [a^b] ^",
      "{tmp}/x_1.md",
      "/tmp/tm_case_k_/out.md",
      "",
  };
  for (std::string_view text : texts) EXPECT_EQ(markdown_text(text), text) << text;
}

TEST(MarkdownText, EscapesOnlyWhereACharacterCanMeanSomething) {
  const Case cases[] = {
      {"[x](https://e.example)", "\\[x\\](https&#58;//e.example)"},
      {"a [x](y) [z]", "a [x\\](y) [z\\]"},
      {"scope [a=b], c", "scope [a=b], c"},
      {"![i](https://e.example/p.png)", "![i\\](https&#58;//e.example/p.png)"},
      {"x ![i](p.png)", "x ![i\\](p.png)"},
      // "<" as a character reference, unless a blank follows it.
      {"<https://e.example>", "&lt;https&#58;//e.example>"},
      {"<b>bold</b> x<", "&lt;b>bold&lt;/b> x&lt;"},
      // Nothing a GitHub-flavoured viewer would link: "www.", "://" and "@" inside an address.
      {"www.a.b<img src=x>", "www&#46;a.b&lt;img src=x>"},
      {"(WWW.a.b) xwww.c", "(WWW&#46;a.b) xwww&#46;c"},
      {"http://x.y\\<b> ftp://f HTTPS://h", "http&#58;//x.y\\\\&lt;b> ftp&#58;//f HTTPS&#58;//h"},
      {"a@b.example a.b+c@d-e.f x@_y", "a`@`b.example a.b+c`@`d-e.f x`@`\\_y"},
      {"a@@b.c a@b@c", "a@@b.c a`@`b`@`c"},
      // "mailto:" and "xmpp:" are linked with nothing between them and the "@".
      {"mailto:@b.co xmpp:@b.co a:@b", "mailto:`@`b.co xmpp:`@`b.co a:`@`b"},
      // "[^" would open a footnote reference.
      {"[^a*b] x[^1]", "\\[^a\\*b] x\\[^1\\]"},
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
      // Control characters other than the tab, and bidirectional controls, show as their escapes
      // (a vertical tab or a form feed no longer stands before a block's marker as a blank).
      {"\f\f[ ] task", "\\x0c\\x0c[ ] task"},
      {"\v[x] done", "\\x0b[x] done"},
      {"-\fitem", "-\\x0citem"},
      {"a _\vsecret_ b", "a \\_\\x0bsecret_ b"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"csi \xc2\x9b[2J \x7f", "csi \\u009b[2J \\x7f"},
      {"Total \u202e01$\u202c \u2066x\u2069 \u200f", "Total \\u202e01$\\u202c \\u2066x\\u2069 \\u200f"},
      // The data's own backslash before an escape is escaped, as before any punctuation.
      {"a\\\x1b*", "a\\\\\\x1b\\*"},
      {"[x]: https://e.example", "\\[x]: https&#58;//e.example"},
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

TEST(MarkdownText, InBracketsEscapesTheBracketOfAFootnoteReference) {
  EXPECT_EQ(markdown_text_in_brackets("region=North, a*b=c"), "[region=North, a\\*b=c]");
  EXPECT_EQ(markdown_text_in_brackets("^a*b=c"), "\\[^a\\*b=c]");
  EXPECT_EQ(markdown_text_in_brackets(""), "[]");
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
      {"\x1b[2J\u202ex", "`\\x1b[2J\\u202ex`"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdown_code_span(c.text), c.markdown) << c.text;
}

// Renderers take fences of at most 80 backticks: a run of 79 still gets a code span, a run of 80
// or more is escaped text.
TEST(MarkdownCodeSpan, RunsTooLongForAFenceGiveEscapedText) {
  const std::string fence79(79, '`');
  EXPECT_EQ(markdown_code_span(fence79 + "x"), fence79 + "` " + fence79 + "x " + fence79 + "`");
  for (const std::string& text : {std::string(80, '`') + " *b*", "a" + std::string(200, '`')}) {
    EXPECT_EQ(markdown_code_span(text), markdown_text(text));
    EXPECT_NE(markdown_code_span(text).front(), '`');
  }
}

}  // namespace
}  // namespace tallowmere::base
