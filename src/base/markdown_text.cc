#include "base/markdown_text.h"

#include <algorithm>
#include <cstddef>

#include "base/strings.h"
#include "base/utf8.h"

namespace tallowmere::base {

namespace {

// The only white space left in escaped text (`one_line_escaped`): line breaks are spaces by then,
// and a vertical tab or a form feed is shown as its escape, like every other control character.
bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

bool is_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// What a renderer sees beside a delimiter run. `Unknown` stands for the report's own text beyond
// either end and for non-ASCII characters (which may be Unicode punctuation or white space): it
// may be any of the other three.
enum class Side { Blank, Punctuation, Other, Unknown };

Side side_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return Side::Unknown;
  const char c = text[i];
  if (is_space_or_tab(c)) return Side::Blank;
  if (is_ascii_punctuation(c)) return Side::Punctuation;
  if (static_cast<unsigned char>(c) >= 0x80) return Side::Unknown;
  return Side::Other;
}

// Whether a run of "_" between `before` and `after` can open emphasis (the flanking rules), for
// any value an unknown side may take. A run that can only close is harmless: every run in data
// that could open is escaped, and the reports open no emphasis before data on a line.
bool underscores_can_open(Side before, Side after) {
  constexpr Side kKnown[] = {Side::Blank, Side::Punctuation, Side::Other};
  for (Side b : kKnown) {
    if (before != Side::Unknown && b != before) continue;
    for (Side a : kKnown) {
      if (after != Side::Unknown && a != after) continue;
      const bool left = a != Side::Blank && (a != Side::Punctuation || b != Side::Other);
      const bool right = b != Side::Blank && (b != Side::Punctuation || a != Side::Other);
      if (left && (!right || b == Side::Punctuation)) return true;
    }
  }
  return false;
}

// "&" followed by an optional "#", letters or digits and ";": a character reference ("&amp;",
// "&#35;"). Without the ";" nothing is one ("R&D", "&x"), and no report writes ";" right after
// data.
bool starts_entity(std::string_view text, std::size_t amp) {
  std::size_t i = amp + 1;
  if (i < text.size() && text[i] == '#') ++i;
  while (i < text.size() && is_ascii_alnum(text[i])) ++i;
  return i < text.size() && text[i] == ';';
}

bool ends_or_blank(std::string_view text, std::size_t i) {
  return i >= text.size() || is_space_or_tab(text[i]);
}

// Where the text opens a list item ("- {}"), its first character decides whether the item holds
// a heading, a quote, a list or a thematic break. The position of the one character to escape
// there, or npos. (Elsewhere on a line these characters mean nothing; escaping them costs only
// a backslash in the rare label that starts with one.)
std::size_t block_start_escape(std::string_view text) {
  std::size_t p = 0;
  while (p < text.size() && is_space_or_tab(text[p])) ++p;
  if (p == text.size()) return std::string_view::npos;
  const char c = text[p];
  switch (c) {
    case '>':
    case '_':
    case '[':  // a link reference or footnote definition, a task list item
      return p;
    case '#': {
      std::size_t n = 0;
      while (p + n < text.size() && text[p + n] == '#') ++n;
      return n <= 6 && ends_or_blank(text, p + n) ? p : std::string_view::npos;
    }
    case '+':
      return ends_or_blank(text, p + 1) ? p : std::string_view::npos;
    case '-': {
      const bool rule = text.find_first_not_of("- \t", p) == std::string_view::npos;
      return rule || ends_or_blank(text, p + 1) ? p : std::string_view::npos;
    }
    default:
      break;
  }
  // An ordered list marker: one to nine digits, then "." or ")", then a blank or the end.
  std::size_t digits = 0;
  while (p + digits < text.size() && is_digit(text[p + digits])) ++digits;
  const std::size_t delimiter = p + digits;
  if (digits == 0 || digits > 9 || delimiter >= text.size()) return std::string_view::npos;
  if (text[delimiter] != '.' && text[delimiter] != ')') return std::string_view::npos;
  return ends_or_blank(text, delimiter + 1) ? delimiter : std::string_view::npos;
}

// Text that opens a list item with four columns of blanks or more would make the item an
// indented code block, shown with every escape's backslash. Whether it does depends on where the
// text stands, so a tab counts as four columns, the most it can take.
bool starts_code_indent(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size() && is_space_or_tab(text[i]) && columns < 4; ++i)
    columns += text[i] == '\t' ? 4 : 1;
  return columns >= 4;
}

// GitHub-flavoured viewers make a link of "www.", "http://", "https://", "ftp://" and e-mail
// addresses in text, and the link takes in what follows, a backslash that escapes the next
// character included. The first kinds are found in the markdown as written: a character
// reference in place of the "." of "www." (in any case) or the ":" of "://" leaves the same text
// and nothing to find. Addresses are found in the rendered text, where a character reference is
// its character again: an "@" that could join an address goes in a code span of its own, which no
// address crosses. An address needs a letter, a digit or one of ".+-_" right before the "@" (or
// the ":" of a "mailto:" or "xmpp:", which viewers link with nothing between it and the "@") and a
// letter, a digit or one of ".-_" right after it. A report's own text never continues an address
// across the edge of the data (a sentence's final "." is no part of one), so "@home" and "a @ b"
// stay as they are.
bool may_join_address(std::string_view text, std::size_t at) {
  auto local = [](char c) {
    return is_ascii_alnum(c) || c == '.' || c == '+' || c == '-' || c == '_' || c == ':';
  };
  auto domain = [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_'; };
  return at > 0 && local(text[at - 1]) && at + 1 < text.size() && domain(text[at + 1]);
}

// What to write in place of text[i], or "" to write the character itself (with a backslash where
// `needs_backslash` says). "<" that could open a tag or an autolink is a character reference
// rather than "\<", which an autolink before it could take in.
std::string_view replacement(std::string_view text, std::size_t i) {
  switch (text[i]) {
    case '.':
      return i >= 3 && equals_ignore_ascii_case(text.substr(i - 3, 3), "www") ? "&#46;" : "";
    case ':':
      return text.substr(i + 1, 2) == "//" ? "&#58;" : "";
    case '@':
      return may_join_address(text, i) ? "`@`" : "";
    case '<':
      return i + 1 < text.size() && is_space_or_tab(text[i + 1]) ? "" : "&lt;";
    default:
      return "";
  }
}

bool needs_backslash(std::string_view text, std::size_t i, std::size_t block_escape) {
  switch (text[i]) {
    case '`':
    case '*':
    case '~':
    case '|':
      return true;
    case ']':
      // Only "](" makes a link or an image (the report's own text might supply the "("); a
      // "[" elsewhere is text, as no definition can exist for a reference to name.
      return i + 1 == text.size() || text[i + 1] == '(';
    case '[':
      // "[^" opens a footnote reference, which shows its source, escapes and all.
      return i == block_escape || (i + 1 < text.size() && text[i + 1] == '^');
    case '&':
      return starts_entity(text, i);
    case '\\':
      return i + 1 == text.size() || is_ascii_punctuation(text[i + 1]);
    default:
      return i == block_escape;
  }
}

void append_markdown_text(std::string& out, std::string_view data) {
  // Control characters and bidirectional controls are shown as their escapes ("\x1b",
  // "\u202e"), as on the terminal: neither may hide or reorder what the report says around them.
  const std::string line = one_line_escaped(data);
  const std::string_view text = line;
  const std::size_t block_escape = block_start_escape(text);
  std::size_t start = 0;
  if (starts_code_indent(text)) {
    // The first blank as a character reference: the same character on the page, and the line
    // no longer starts with a blank.
    out.append(text[0] == '\t' ? "&#9;" : "&#32;");
    start = 1;
  }
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      std::size_t end = i;
      while (end < text.size() && text[end] == '_') ++end;
      const Side before = i == 0 ? Side::Unknown : side_at(text, i - 1);
      const bool escape = i == block_escape || underscores_can_open(before, side_at(text, end));
      for (; i < end; ++i) {
        if (escape) out.push_back('\\');
        out.push_back('_');
      }
      --i;
      continue;
    }
    if (const std::string_view instead = replacement(text, i); !instead.empty()) {
      out.append(instead);
      continue;
    }
    if (needs_backslash(text, i, block_escape)) out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

std::string markdown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_markdown_text(out, text);
  return out;
}

std::string markdown_text_list(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    append_markdown_text(out, parts[i]);
  }
  return out;
}

std::string markdown_text_in_brackets(std::string_view text) {
  std::string out = text.starts_with('^') ? "\\[" : "[";
  append_markdown_text(out, text);
  out.push_back(']');
  return out;
}

std::string markdown_code_span(std::string_view text) {
  const std::string content = one_line_escaped(text);
  if (content.empty()) return "` `";
  // Inside a code span backslashes are literal, so nothing is escaped: the fence is one backtick
  // longer than any run inside, which therefore never closes it. Renderers take no fence longer
  // than 80 backticks (a longer one is plain text, and what it held would be markdown): text with
  // a run of 80 or more is written as escaped text instead.
  constexpr std::size_t kLongestFence = 80;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < content.size();) {
    std::size_t run = 0;
    while (i + run < content.size() && content[i + run] == '`') ++run;
    longest = std::max(longest, run);
    i += run == 0 ? 1 : run;
  }
  if (longest + 1 > kLongestFence) return markdown_text(content);
  // A backtick at either end would join the fence; a space at both ends (not all spaces) would be
  // trimmed by the renderer. One added space on each side, trimmed again, leaves the text.
  const bool all_spaces = content.find_first_not_of(' ') == std::string::npos;
  const bool pad = content.front() == '`' || content.back() == '`' ||
                   (content.front() == ' ' && content.back() == ' ' && !all_spaces);
  const std::string fence(longest + 1, '`');
  std::string out = fence;
  if (pad) out.push_back(' ');
  out.append(content);
  if (pad) out.push_back(' ');
  out.append(fence);
  return out;
}

}  // namespace tallowmere::base
