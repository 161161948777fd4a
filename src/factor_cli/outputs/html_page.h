// The HTML form of a markdown report: one self-contained page with a fixed head and style sheet.
//
// The markdown is rendered by cmark-gfm with tables, strikethrough, task lists and footnotes, and
// without smart punctuation, so quotes, "--" and "..." read as written. Rendering is always safe:
// report text comes from data and users (segment labels, column names, filter values, paths),
// which the reports escape (base/markdown_text.h), and the page does not trust that alone: raw HTML in the
// markdown is shown as the text it is
// ("<Unknown>" appears as <Unknown>, neither run nor dropped), and since no report makes a link
// or shows an image, every link, autolink or image becomes its text (a link its words, an image
// its description). Nothing from the markdown can become live markup, script, a link or a fetch
// in the page, and no control character or bidirectional control reaches it: each is shown as its
// escape ("\x1b", "\u202e"), as on the terminal.
//
// Callers may rely on: the page starts with "<!doctype html>", its title is always
// "Tallowmere Report", and the rendered body is inserted unchanged between "<body>" and
// "</body></html>". Rendering cannot fail, but for want of memory: a std::bad_alloc, or, inside
// the converter, which cannot unwind, the run ended at once as a failed allocation ends it
// ("out of memory while rendering the HTML page", status 1, base/process.h). The page is
// therefore rendered before any file of its report is begun.
#pragma once

#include <string>
#include <string_view>

namespace tallowmere::outputs {

std::string render_html_page(std::string_view markdown);

}  // namespace tallowmere::outputs
