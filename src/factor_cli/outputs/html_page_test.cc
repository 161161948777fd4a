#include "factor_cli/outputs/html_page.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/markdown_text.h"
#include "base/strings.h"

namespace tallowmere::outputs {
namespace {

constexpr std::string_view kHead =
    "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width,initial-scale=1\"><title>Tallowmere Report</title><style>"
    "body{font-family:-apple-system,BlinkMacSystemFont,Segoe UI,Roboto,Arial,sans-serif;"
    "max-width:1024px;margin:24px auto;padding:0 16px;line-height:1.5}"
    "table{border-collapse:collapse;width:100%}"
    "th,td{border:1px solid #ddd;padding:6px 8px;text-align:left}th{background:#f5f5f5}"
    "code{background:#f3f3f3;padding:2px 4px;border-radius:4px}</style></head><body>";

std::string body_of(std::string_view markdown) {
  std::string page = render_html_page(markdown);
  EXPECT_EQ(page.substr(0, kHead.size()), kHead);
  EXPECT_TRUE(page.ends_with("</body></html>"));
  return page.substr(kHead.size(), page.size() - kHead.size() - std::string_view("</body></html>").size());
}

TEST(RenderHtmlPage, EmptyMarkdownGivesTheFixedPage) {
  EXPECT_EQ(render_html_page(""), std::string(kHead) + "</body></html>");
}

TEST(RenderHtmlPage, TitleIsFixedAndBodyKeepsRendererLineBreaks) {
  EXPECT_EQ(body_of("# Analysis Brief\n\ntext\n"), "<h1>Analysis Brief</h1>\n<p>text</p>\n");
}

TEST(RenderHtmlPage, Table) {
  EXPECT_EQ(body_of("| a | b |\n|---|---:|\n| x | 1 |\n"),
            "<table>\n<thead>\n<tr>\n<th>a</th>\n<th align=\"right\">b</th>\n</tr>\n</thead>\n"
            "<tbody>\n<tr>\n<td>x</td>\n<td align=\"right\">1</td>\n</tr>\n</tbody>\n</table>\n");
}

TEST(RenderHtmlPage, SmartPunctuationOutsideCodeOnly) {
  EXPECT_EQ(body_of("\"quoted\" a--b a---b wait... `--top`\n"),
            "<p>\xE2\x80\x9Cquoted\xE2\x80\x9D a\xE2\x80\x93"
            "b a\xE2\x80\x94"
            "b "
            "wait\xE2\x80\xA6 <code>--top</code></p>\n");
  EXPECT_EQ(body_of("```\n\"x\" --y\n```\n"), "<pre><code>&quot;x&quot; --y\n</code></pre>\n");
}

TEST(RenderHtmlPage, StrikethroughTaskListAndFootnotes) {
  std::string body = body_of("~~old~~\n\n- [x] done\n- [ ] open\n\nnote[^1]\n\n[^1]: the note\n");
  EXPECT_NE(body.find("<del>old</del>"), std::string::npos) << body;
  EXPECT_NE(body.find("<input type=\"checkbox\" checked=\"\" disabled=\"\" /> done"), std::string::npos)
      << body;
  EXPECT_NE(body.find("<input type=\"checkbox\" disabled=\"\" /> open"), std::string::npos) << body;
  EXPECT_NE(body.find("<section class=\"footnotes\""), std::string::npos) << body;
  EXPECT_NE(body.find("the note"), std::string::npos) << body;
}

// Report text carries data (segment labels, column names, filter values): markup in it must
// never become live in the page, whether it sits in a paragraph, a table cell or a link. (Its
// text, "onerror=alert(1)" say, is shown: see RawHtmlIsShownAsText.)
TEST(RenderHtmlPage, MarkupFromDataIsInert) {
  const char* hostile[] = {
      "<img src=x onerror=alert(1)>\n",
      "label <img src=x onerror=alert(1)> here\n",
      "| segment | n |\n|---|---|\n| <img src=x onerror=alert(1)> | 1 |\n",
      "<script>alert(1)</script>\n",
      "[x](javascript:alert(1))\n",
      "![x](javascript:alert(1))\n",
      "[x](JaVaScRiPt:alert(1))\n",
      "<javascript:alert(1)>\n",
      "[x]\n\n[x]: javascript:alert(1)\n",
  };
  for (const char* md : hostile) {
    std::string body = body_of(md);
    EXPECT_EQ(body.find("<img src=\"x\""), std::string::npos) << md << " -> " << body;
    EXPECT_EQ(body.find("<img src=x"), std::string::npos) << md << " -> " << body;
    EXPECT_EQ(body.find("<script"), std::string::npos) << md << " -> " << body;
    EXPECT_EQ(body.find("href=\"javascript"), std::string::npos) << md << " -> " << body;
    EXPECT_EQ(body.find("href=\"JaVaScRiPt"), std::string::npos) << md << " -> " << body;
    EXPECT_EQ(body.find("src=\"javascript"), std::string::npos) << md << " -> " << body;
  }
  EXPECT_EQ(body_of("[x](javascript:alert(1))\n"), "<p>x</p>\n");
}

// Markup-like text is shown as the text it is, never dropped: the page says what the markdown
// says, inline, as a whole block and inside a list item or a table cell.
TEST(RenderHtmlPage, RawHtmlIsShownAsText) {
  struct Case {
    const char* markdown;
    const char* body;
  };
  const Case cases[] = {
      {"Top segment: <Unknown> & <b>bold</b>\n",
       "<p>Top segment: &lt;Unknown&gt; &amp; &lt;b&gt;bold&lt;/b&gt;</p>\n"},
      {"<img src=x onerror=alert(1)>\n", "<p>&lt;img src=x onerror=alert(1)&gt;</p>\n"},
      {"<div>\nsecond line\n\nafter\n", "<p>&lt;div&gt;\nsecond line</p>\n<p>after</p>\n"},
      {"- <Unknown>\n- <div class=x>\n",
       "<ul>\n<li>&lt;Unknown&gt;</li>\n<li>&lt;div class=x&gt;</li>\n</ul>\n"},
      {"| a |\n|---|\n| <script>alert(2)</script> |\n",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td>&lt;script&gt;alert(2)&lt;/script&gt;</td>\n</tr>\n</tbody>\n</table>\n"},
      {"<!-- note -->\n", "<p>&lt;!-- note --&gt;</p>\n"},
      // Code keeps its own escaping.
      {"`<b>`\n", "<p><code>&lt;b&gt;</code></p>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(body_of(c.markdown), c.body) << c.markdown;
}

// No report makes a link or shows an image, so any that reaches the page came from data: it
// becomes its own text, and nothing points or fetches elsewhere.
TEST(RenderHtmlPage, LinksAndImagesBecomeTheirText) {
  struct Case {
    const char* markdown;
    const char* body;
  };
  const Case cases[] = {
      {"[click *me*](https://e.example/login)\n", "<p>click <em>me</em></p>\n"},
      {"![pixel](https://e.example/p.png?id=1)\n", "<p>pixel</p>\n"},
      {"<https://e.example> and <a@e.example>\n", "<p>https://e.example and a@e.example</p>\n"},
      {"[![i](https://e.example/p.png)](https://e.example)\n", "<p>i</p>\n"},
      {"[x]\n\n[x]: https://e.example\n", "<p>x</p>\n"},
      {"| a |\n|---|\n| [x](https://e.example) |\n",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>x</td>\n</tr>\n"
       "</tbody>\n</table>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(body_of(c.markdown), c.body) << c.markdown;
}

// The page shows text escaped by base::markdown_text and base::markdown_code_span exactly as
// written, wherever a report puts it: inside a line, at the start of a list item, in a heading,
// in a table's header and body cells and as code. (Quotes, "--" and "..." are left out: smart
// punctuation typesets them, by design. Leading blanks, which a renderer trims, are checked
// below.)
TEST(RenderHtmlPage, EscapedDataIsShownAsWritten) {
  const std::string_view texts[] = {
      "[x](https://e.example)",
      "![i](https://e.example/p.png)",
      "<https://e.example>",
      "<a@e.example> <1@e.example>",
      "*em* **strong** _em_ __strong__ a*b*c",
      "~~gone~~ ~x~",
      "a|b",
      "North | Online",
      "two\nlines",
      "\n\n# Heading",
      "cr\ronly and crlf\r\nend",
      "&amp; &#35; &copy; R&D",
      "a`b ``c` `",
      "`",
      "<b>bold</b> <!x> <?x?> </p>",
      "a\\*b\\ c:\\x \\",
      "# h",
      "###### h",
      "> q",
      "- item",
      "+ item",
      "* item",
      "1. first",
      "9) ninth",
      "- - -",
      "***",
      "___",
      "_ _ _",
      "=== x",
      "[ ] task",
      "[x]: https://e.example",
      "x [y] [z](w) ![i](p.png) [^1]",
      "]",
      "[",
      "[^1] [x]: https://e.example",
      "order_date x__y _lead trail_ (_x_) caf\xC3\xA9_x",
      "\\",
      "|",
      "x<y a < b",
      "  two spaces",
  };
  auto html = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '&') {
        out += "&amp;";
      } else if (c == '<') {
        out += "&lt;";
      } else if (c == '>') {
        out += "&gt;";
      } else if (c == '"') {
        out += "&quot;";
      } else {
        out += c;
      }
    }
    return out;
  };
  auto trimmed = [](std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  };
  for (std::string_view text : texts) {
    const std::string md = base::markdown_text(text);
    const std::string shown = html(base::one_line(text));
    const std::string cell = "| " + md + " |\n|---|\n| " + md + " |\n";
    EXPECT_EQ(body_of("before " + md + " after\n"), "<p>before " + shown + " after</p>\n") << text;
    EXPECT_EQ(body_of("- " + md + "\n"), "<ul>\n<li>" + trimmed(shown) + "</li>\n</ul>\n") << text;
    EXPECT_EQ(body_of("## " + md + " change\n"), "<h2>" + trimmed(shown + " change") + "</h2>\n") << text;
    EXPECT_EQ(body_of(cell), "<table>\n<thead>\n<tr>\n<th>" + trimmed(shown) +
                                 "</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>" + trimmed(shown) +
                                 "</td>\n</tr>\n</tbody>\n</table>\n")
        << text;
    EXPECT_EQ(body_of("before " + base::markdown_code_span(text) + " after\n"),
              "<p>before <code>" + shown + "</code> after</p>\n")
        << text;
  }
}

// Text that opens with four columns of blanks would make a list item a code block, which shows
// every escape's backslash; it stays text, its blanks kept.
TEST(RenderHtmlPage, LeadingBlanksMakeNoCodeBlock) {
  for (std::string_view text : {"    *x* [y](z)", "\t\t# h", "     - a_b_"}) {
    EXPECT_EQ(body_of("- " + base::markdown_text(text) + "\n"),
              "<ul>\n<li>" + std::string(text) + "</li>\n</ul>\n")
        << text;
  }
}

}  // namespace
}  // namespace tallowmere::outputs
