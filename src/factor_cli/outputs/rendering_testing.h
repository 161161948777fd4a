// For tests and fuzz targets of text from data in markdown (base/markdown_text.h): how a
// GitHub-flavoured viewer renders a report, and what a rendered body shows of the data.
#pragma once

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/markdown_text.h"
#include "base/strings.h"

namespace tallowmere::outputs::testing {

// How a GitHub-flavoured viewer shows a markdown report: cmark-gfm with tables, strikethrough,
// autolinks, the tag filter, task lists and footnotes. Rendered safely, raw HTML shows as
// "<!-- raw HTML omitted -->", so any that the markdown holds is still seen in the body.
inline std::string viewer_body(std::string_view markdown) {
  cmark_gfm_core_extensions_ensure_registered();
  const int options = CMARK_OPT_DEFAULT | CMARK_OPT_FOOTNOTES;
  cmark_parser* parser = cmark_parser_new(options);
  for (const char* name : {"table", "strikethrough", "autolink", "tagfilter", "tasklist"})
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* doc = cmark_parser_finish(parser);
  char* html = cmark_render_html(doc, options, cmark_parser_get_syntax_extensions(parser));
  std::string body(html);
  cmark_get_default_mem_allocator()->free(html);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return body;
}

// Text as HTML shows it: what the renderers escape, escaped.
inline std::string html_text(std::string_view text) {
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
}

// Renderers drop blanks, form feeds and the like at the edges of a list item, a heading or a
// cell.
inline std::string trimmed(std::string text) {
  constexpr std::string_view kSpace = " \t\v\f";
  text.erase(0, text.find_first_not_of(kSpace));
  text.erase(text.find_last_not_of(kSpace) + 1);
  return text;
}

// What a rendered body shows between the report's own `before` and `after` (empty when the body
// does not have them), beside what it must show: the data as written, its line breaks as spaces
// and its other control characters and bidirectional controls as their escapes. The data may hold
// an "@" set apart in a code span (an e-mail address must not form); nothing else may be markup.
struct Shown {
  std::string got;
  std::string want;
};

inline Shown shown_between(const std::string& body, std::string_view before, std::string_view text,
                           std::string_view after, bool trims) {
  std::string middle;
  if (body.starts_with(before) && body.ends_with(after) && body.size() >= before.size() + after.size())
    middle = body.substr(before.size(), body.size() - before.size() - after.size());
  for (std::size_t at; (at = middle.find("<code>@</code>")) != std::string::npos;)
    middle.replace(at, std::string_view("<code>@</code>").size(), "@");
  const std::string shown = html_text(base::one_line_escaped(text));
  return {trims ? trimmed(middle) : middle, trims ? trimmed(shown) : shown};
}

// Where a report puts text from data (inside a line, at the start of a list item, in a heading,
// in a table's header and body cells, between brackets and as code), a line for each place where
// `render` does not show the text exactly as written; none when it does everywhere.
inline std::vector<std::string> misrendered(std::string_view text,
                                            const std::function<std::string(std::string_view)>& render) {
  std::vector<std::string> wrong;
  auto check = [&](const std::string& markdown, std::string_view before, const std::string& shown_text,
                   std::string_view after, bool trims) {
    const std::string body = render(markdown);
    const Shown shown = shown_between(body, before, shown_text, after, trims);
    if (shown.got != shown.want) wrong.push_back("markdown: " + markdown + "\nbody: " + body);
  };
  const std::string md = base::markdown_text(text);
  const std::string t(text);
  check("before " + md + " after\n", "<p>before ", t, " after</p>\n", false);
  check("- " + md + "\n", "<ul>\n<li>", t, "</li>\n</ul>\n", true);
  check("## " + md + " change\n", "<h2>", t + " change", "</h2>\n", true);
  check("| " + md + " |\n|---|\n| x |\n", "<table>\n<thead>\n<tr>\n<th>", t,
        "</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>x</td>\n</tr>\n</tbody>\n</table>\n", true);
  check("| x |\n|---|\n| " + md + " |\n",
        "<table>\n<thead>\n<tr>\n<th>x</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>", t,
        "</td>\n</tr>\n</tbody>\n</table>\n", true);
  check("scope " + base::markdown_text_in_brackets(text) + " x\n", "<p>scope [", t, "] x</p>\n", false);
  const std::string code = base::markdown_code_span(text);
  if (code.starts_with('`')) {
    const std::string markdown = "before " + code + " after\n";
    const std::string body = render(markdown);
    // Empty text is a code span of one space, the shortest there is.
    const std::string content = base::one_line_escaped(text);
    if (body != "<p>before <code>" + (content.empty() ? " " : html_text(content)) + "</code> after</p>\n")
      wrong.push_back("markdown: " + markdown + "\nbody: " + body);
  } else {
    check("before " + code + " after\n", "<p>before ", t, " after</p>\n", false);
  }
  return wrong;
}

}  // namespace tallowmere::outputs::testing
