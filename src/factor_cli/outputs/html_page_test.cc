#include "factor_cli/outputs/html_page.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(body_of("[x](javascript:alert(1))\n"), "<p><a href=\"\">x</a></p>\n");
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
      // Code keeps its own escaping, and an autolink is still a link.
      {"`<b>` <https://example.com>\n",
       "<p><code>&lt;b&gt;</code> <a href=\"https://example.com\">https://example.com</a></p>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(body_of(c.markdown), c.body) << c.markdown;
}

}  // namespace
}  // namespace tallowmere::outputs
