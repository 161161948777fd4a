// Small text helpers that modules all over the program need: joining a list, substring tests,
// how alike two names are, ASCII digits, a path shown as text and text made safe to show on a
// terminal.
//
// Callers may rely on:
//   - `join` puts the separator only between parts: no parts give "", one part gives that part
//     unchanged;
//   - `contains` and `contains_any` compare bytes exactly (no case folding); an empty part is
//     contained in every text, and `contains_any` with no parts is false;
//   - `is_digit` is true for the ASCII digits '0' to '9' only, `is_ascii_alnum` for those and the
//     ASCII letters, whatever the locale;
//   - `path_text` shows a path's bytes as UTF-8 text with every maximal invalid subpart replaced
//     by U+FFFD (as `decode_utf8_lossy` does), so a message or a line naming a path stays valid
//     UTF-8 whatever bytes the name holds; valid names come back unchanged;
//   - `escape_control` leaves no control character in the text: line feed, carriage return and
//     tab become "\n", "\r" and "\t", every other C0 control and DEL becomes "\x" and two
//     lower-case hex digits ("\x1b"), a C1 control (U+0080 to U+009F) and a bidirectional
//     control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069: Unicode's
//     Bidi_Control, which can make a terminal or a page show text in another order) become "\u"
//     and four ("\u009b", "\u202e"), and invalid UTF-8 becomes U+FFFD as in `path_text`.
//     Everything else, backslashes and other non-ASCII characters included, stays as it is, so
//     text without such characters comes back unchanged, and escaping twice changes nothing more.
//     It is the one escaping of text from outside: the failure report, the lines on standard
//     output and the warnings (output.h), and the reports (markdown_text.h) all use it.
//     `escape_control_keep_lines` does the same but keeps line feeds, tabs and a carriage return
//     right before a line feed, for multi-line text shown as it is; `one_line_escaped` keeps tabs
//     and turns line breaks into spaces as `one_line` does, for text that stays on a report's line;
//   - `one_line` turns every line break (a line feed, a carriage return, or the two together) into
//     one space and changes nothing else, for text from data that must stay on its line in a
//     report (a label inside a summary line, a markdown table row);
//   - `jaro_similarity` works on characters (code points; invalid UTF-8 read as U+FFFD, as
//     `decode_utf8_lossy` does) and compares them exactly: 1 for two equal texts (two empty ones
//     included), 0 when either is empty or they share no character within the matching window.
//     It costs about (n + m) log n for texts of n and m characters, never n * m, so a name of a
//     megabyte read from a file is compared as quickly as it was read; `JaroSimilarity` gives the
//     same values for many names against one text, the text's cost paid once;
//   - `cut_with_ellipsis` keeps text of at most `max_bytes` bytes as it is and cuts longer text to
//     its first `max_bytes - 3` bytes (never inside a character) followed by "...", so the result
//     is never longer than `max_bytes` (for a `max_bytes` of at least 3).
// None of these functions throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowmere::base {

// The parts in order with `separator` between each two.
std::string join(std::span<const std::string> parts, std::string_view separator);

// The Jaro similarity of two texts, from 0 to 1: how alike a mistyped name is to a known one.
double jaro_similarity(std::string_view text, std::string_view name);

// The Jaro similarity of names to one text, `jaro_similarity(text, name)` exactly, the text's
// characters indexed once: for a name asked for, compared with every column of a wide header.
// One thread at a time (a call reuses the object's scratch space).
class JaroSimilarity {
 public:
  explicit JaroSimilarity(std::string_view text);
  double operator()(std::string_view name);

 private:
  // The positions of one character in the text: positions_[begin, end), ascending.
  struct Group {
    size_t begin;
    size_t end;
  };
  static constexpr uint32_t kNoGroup = UINT32_MAX;
  uint32_t group_of(char32_t c) const;

  std::vector<char32_t> text_;     // the text's characters
  std::vector<size_t> positions_;  // grouped by character
  std::vector<Group> groups_;
  uint32_t ascii_groups_[128];                        // by ASCII character, or kNoGroup
  std::vector<std::pair<char32_t, uint32_t>> other_;  // the other characters' groups, by character

  // Scratch of one call.
  std::vector<char32_t> name_;
  std::vector<size_t> next_;       // by group: the first of its positions not yet matched or passed
  std::vector<uint32_t> touched_;  // the groups whose next_ this call set
  std::vector<uint8_t> in_use_;    // by group: in touched_
  std::vector<size_t> matched_positions_;
  std::vector<char32_t> matched_name_;
};

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// True when at least one of the parts occurs in the text.
inline bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    if (contains(text, part)) return true;
  }
  return false;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A path for messages and report lines. A std::string or string_view of path bytes converts to
// the path implicitly.
std::string path_text(const std::filesystem::path& path);

// Text from data or from the user, made fit for a one-line message or a line on a terminal: an
// escape sequence or a line feed in a CSV cell, a TOML value or a child's standard error must
// neither split the line nor reach the terminal as a command.
std::string escape_control(std::string_view text);
std::string escape_control_keep_lines(std::string_view text);
std::string one_line_escaped(std::string_view text);

// Every line break (LF, CR or CRLF) as one space.
std::string one_line(std::string_view text);

// Text from outside shown in a message or a prompt with a bound on its length.
std::string cut_with_ellipsis(std::string_view text, size_t max_bytes);

// The most bytes of one text from an input file (a token, a value) that a reader's error message
// quotes: a file's text may be of any length, and a message says how long a text cut there is.
inline constexpr size_t kQuotedBytes = 80;

// A text from an input file as a reader's error message quotes it: whole when it has at most
// kQuotedBytes bytes, else cut as `cut_with_ellipsis` cuts it; `cut_length_note` is what follows
// the quote, " ({n} bytes in all)" for a text that was cut and nothing for one quoted whole.
std::string quoted_piece(std::string_view text);
std::string cut_length_note(std::string_view text);

// Whether a trimmed cell is a marker of a missing value: R's NA, N/A, n/a, a spreadsheet's #N/A,
// a database's NULL or null, Python's None, exactly as written. Files exported from those tools
// write a gap so, and every reader that gives gaps a meaning of their own asks here: a column's
// judgements (its fill, its share of numbers or dates, its role, its use as a dimension) count
// such a cell as empty, and a close in the factor commands' prices as a missing price. A metric
// skips them anyway (no number), and a grouping column the user names still shows them as labels,
// while a detected grouping column shows them as blank parts. Inline: the record pass of an
// analysis tests every cell of a detected grouping column, and most cells are passed over by their
// length alone (the longest marker has four bytes).
inline bool is_missing_marker(std::string_view trimmed) {
  if (trimmed.size() < 2 || trimmed.size() > 4) return false;
  static constexpr std::string_view kMarkers[] = {"NA", "N/A", "n/a", "#N/A", "NULL", "null", "None"};
  for (std::string_view m : kMarkers) {
    if (trimmed == m) return true;
  }
  return false;
}

// Whether a trimmed cell holds no value: empty, or a missing-value marker.
inline bool is_missing_cell(std::string_view trimmed) {
  return trimmed.empty() || is_missing_marker(trimmed);
}

}  // namespace tallowmere::base
