#include "factor_cli/outputs/html_page.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/markdown_text.h"
#include "base/strings.h"
#include "factor_cli/outputs/rendering_testing.h"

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

// Nothing is typeset: an option or a label copied from the page is the one written.
TEST(RenderHtmlPage, PunctuationIsNotTypeset) {
  EXPECT_EQ(body_of("- Metrics: disabled via --count-only\n"),
            "<ul>\n<li>Metrics: disabled via --count-only</li>\n</ul>\n");
  EXPECT_EQ(body_of("\"quoted\" 'single' a--b a---b wait... `--top`\n"),
            "<p>&quot;quoted&quot; 'single' a--b a---b wait... <code>--top</code></p>\n");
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

using testing::html_text;
using testing::viewer_body;

TEST(ViewerBody, LinksWhatGitHubFlavouredViewersLink) {
  EXPECT_EQ(viewer_body("www.e.example a@e.example <b>\n"),
            "<p><a href=\"http://www.e.example\">www.e.example</a> "
            "<a href=\"mailto:a@e.example\">a@e.example</a> <!-- raw HTML omitted --></p>\n");
}

// Text escaped by base::markdown_text and base::markdown_code_span is shown exactly as written
// wherever a report puts it (inside a line, at the start of a list item, in a heading, in a
// table's header and body cells, between brackets and as code), both on the page and in a
// GitHub-flavoured viewer: no link, autolink, image, emphasis, strikethrough, heading, list,
// task box, footnote or raw HTML comes out of it, and quotes and "--" stay as they are.
TEST(RenderHtmlPage, EscapedDataIsShownAsWritten) {
  const std::string texts[] = {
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
      "&amp; &#35; &copy; R&D &#64; &lt;",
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
      // A fence of 80 backticks or more is no fence: the text is escaped instead of fenced.
      std::string(80, '`') + " *b* [l](https://e.example) <img src=x>",
      std::string(79, '`') + "x",
      // Autolinks, and what an autolink would take in after it.
      "www.a.b<img src=https://t.example/p.png>",
      "http://x.y<a href=\"https://phish.example\">Click here</a>",
      "https://x.y\\~z~ ftp://f.example\\_u_ www.e.example\\*s* (www.e.example) *www.e.example*",
      "WWW.E.EXAMPLE HTTPS://E.EXAMPLE/x?a=1&b=2",
      "a@b.example\\<b>x</b> mail a.b+c@d-e.example\\_x_ a@@b.example a@b@c.example",
      "mailto:a@b.example xmpp:a@b.example/r @home a @ b.c x@",
      "`-mailto:@b.co><)!--& c mailto:@x.example",
      // White space as the renderers take it.
      "a _\vsecret_ b a *\vx* b \v_x_\v",
      "\f\f[ ] task",
      "\v[x] done",
      "\f# h",
      "\f- item",
      "-\fitem",
      // Footnote references.
      "[^a*b] note",
      "[^a_b_] [^<b>]",
      "^a*b=c",
      // Typography.
      "\"quoted\" --count-only a---b wait... 'single'",
      // Terminal escapes, C1 and bidirectional controls: shown as their escapes.
      "\x1b]0;owned\x07\x1b[2J csi \xc2\x9b[2J del \x7f",
      "Total \u202e01$\u202c \u2066x\u2069 \u200f_y_",
  };
  using Render = std::string (*)(std::string_view);
  const Render renderers[] = {body_of, viewer_body};
  for (Render render : renderers) {
    for (const std::string& text : texts) {
      EXPECT_EQ(testing::misrendered(text, render), std::vector<std::string>{}) << "text: " << text;
    }
  }
}

// Text that reached the markdown without the escaper still shows its control characters and
// bidirectional controls as escapes on the page, in text and code alike; a code block keeps its
// line ends and tabs.
TEST(RenderHtmlPage, ControlCharactersShowAsEscapesWhateverTheMarkdown) {
  struct Case {
    const char* markdown;
    const char* body;
  };
  const Case cases[] = {
      {"Top: a\x1b[2J \u202eb `c\u2066` \xc2\x9b\n",
       "<p>Top: a\\x1b[2J \\u202eb <code>c\\u2066</code> \\u009b</p>\n"},
      {"| a\x07 |\n|---|\n| \u2067x |\n",
       "<table>\n<thead>\n<tr>\n<th>a\\x07</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>\\u2067x</td>\n</tr>\n"
       "</tbody>\n</table>\n"},
      {"```\na\tb\x1b[0m\nc\n```\n", "<pre><code>a\tb\\x1b[0m\nc\n</code></pre>\n"},
      {"<b>\u202e</b>\n", "<p>&lt;b&gt;\\u202e&lt;/b&gt;</p>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(body_of(c.markdown), c.body) << c.markdown;
}

TEST(RenderHtmlPage, LeadingBlanksMakeNoCodeBlock) {
  for (std::string_view text : {"    *x* [y](z)", "\t\t# h", "     - a_b_"}) {
    EXPECT_EQ(body_of("- " + base::markdown_text(text) + "\n"),
              "<ul>\n<li>" + std::string(text) + "</li>\n</ul>\n")
        << text;
  }
}

}  // namespace
}  // namespace tallowmere::outputs
