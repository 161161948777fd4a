// Text from data put into markdown: the one way labels, column names, values, paths, questions
// and any other text that did not come from the program itself reach a markdown report.
//
// A report is markdown that the program writes around such text. Whatever the text holds, the
// rendered report must show it as written, whether the page renders it (outputs/html_page.h) or
// a GitHub-flavoured viewer does (tables, strikethrough, autolinks, task lists, footnotes): no
// link, image, autolink, emphasis, strikethrough, heading, list, task box, footnote, table cell
// break, entity or raw HTML may come out of it. Three forms:
//   - `markdown_text`: for a paragraph, a heading, a list item or a table cell, anywhere on a
//     line (the start of a list item included);
//   - `markdown_text_in_brackets`: the same between "[" and "]" written by the report;
//   - `markdown_code_span`: a whole code span, backticks included, for text the report shows as
//     code. Only for prose: no report puts a code span in a table cell, where a "|" inside it
//     would need "\|" as well.
//
// Callers may rely on:
//   - every line break (a line feed, a carriage return, or the two together) becomes one space,
//     so the text never starts a line of its own, and every other control character but the tab
//     and every bidirectional control is shown as its escape ("\x1b", "\u202e"), as on the
//     terminal (`one_line_escaped`, base/strings.h): nothing in the text can hide or reorder
//     what a report or the page shows around it;
//   - `markdown_text` adds a backslash before a character only where it can mean something where
//     the text stands: always before "`", "*", "~" and "|"; before "]" that precedes "(" or ends
//     the text (a link or an image needs "]("); before "[" that precedes "^" (a footnote
//     reference); before "&" that starts a character reference ("&amp;", "&#35;"; no report
//     writes ";" right after data); before "\" that precedes punctuation or ends the text; before
//     a run of "_" that could open emphasis (so "order_date" stays as it is, "_x_" does not); and
//     before the first character after any blanks when it could start a block at the start of a
//     list item ("# ", ">", "- ", "+ ", "1. ", "---", "_", "[");
//     the first blank is written as a character reference ("&#32;") when four columns of blanks
//     or more open the text, which would make a list item a code block;
//   - it writes a character reference where a character could start an autolink or a tag: "<"
//     as "&lt;" unless a blank follows it, the "." of "www." as "&#46;" and the ":" of "://" as
//     "&#58;"; and an "@" between two characters an e-mail address may hold ("a@b") as a code
//     span of its own ("a`@`b"), since a viewer looks for addresses in the rendered text, where a
//     reference is its character again (a report's own text never continues an address across
//     the edge of the data);
//   - letters, digits, blanks, other non-ASCII characters, quotes, "--" and other punctuation stay as
//     they are, so ordinary labels come back unchanged;
//   - `markdown_code_span` fences the text with one backtick more than its longest run of
//     backticks and pads it with a space where the fence or the renderer's trimming of one
//     space on each side would otherwise change it; empty text gives "` `". Renderers take
//     fences of at most 80 backticks, so text holding a run of 80 or more is given as
//     `markdown_text` instead;
//   - none of these functions fails or throws (apart from allocation).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tallowmere::base {

// The text, escaped to render as written in a paragraph, heading, list item or table cell.
std::string markdown_text(std::string_view text);

// `markdown_text` of each part, with `separator` (written as it is) between each two.
std::string markdown_text_list(std::span<const std::string> parts, std::string_view separator);

// "[" + `markdown_text` + "]"; the "[" is escaped where the text starts with "^", which would make
// the brackets a footnote reference that shows its source, escapes and all.
std::string markdown_text_in_brackets(std::string_view text);

// The text as one whole code span, fences included ("`x`", "`` a`b ``").
std::string markdown_code_span(std::string_view text);

}  // namespace tallowmere::base
