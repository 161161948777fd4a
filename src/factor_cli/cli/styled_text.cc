/*
 * Implements StyledText. add() drops empty text and merges a piece into the last run when the
 * styles match, so runs always alternate styles. plain() joins the runs' text. ansi() gives the
 * same text, but wraps each styled run in its style's opening escape and a closing escape, one
 * line piece at a time. Unstyled runs pass through untouched.
 */
#include "factor_cli/cli/styled_text.h"

namespace tallowmere::cli {

namespace {

// The opening escape of each style. None gives empty text, which ansi() takes to mean the run is
// written bare. The return after the switch covers a value outside the enum.
std::string_view escape_for(Style style) {
  switch (style) {
    case Style::None:
      return "";
    case Style::Header:
      return "\x1b[1m\x1b[4m";
    case Style::Literal:
      return "\x1b[1m";
    case Style::Error:
      return "\x1b[1m\x1b[31m";
    case Style::Tip:
      return "\x1b[1m\x1b[32m";
    case Style::Invalid:
      return "\x1b[33m";
    case Style::Valid:
      return "\x1b[32m";
  }
  return "";
}

}  // namespace

StyledText& StyledText::add(std::string_view text, Style style) {
  // Empty text leaves the runs unchanged, so empty() still reports true and no zero-length run
  // splits two runs of one style.
  if (text.empty()) return *this;
  // Example: add("a", Literal).add("b", Literal) leaves a single run "ab".
  if (!runs_.empty() && runs_.back().style == style) {
    runs_.back().text.append(text);
  } else {
    runs_.push_back(Run{style, std::string(text)});
  }
  return *this;
}

StyledText& StyledText::add(const StyledText& other) {
  // Goes through add(), so the first run of `other` merges into this text's last run when their
  // styles match.
  for (const Run& run : other.runs_) add(run.text, run.style);
  return *this;
}

std::string StyledText::plain() const {
  std::string out;
  for (const Run& run : runs_) out += run.text;
  return out;
}

std::string StyledText::ansi() const {
  std::string out;
  for (const Run& run : runs_) {
    std::string_view on = escape_for(run.style);
    if (on.empty()) {
      out += run.text;
      continue;
    }
    // Escapes never span a line end, so a pager or a terminal that wraps keeps its state.
    size_t start = 0;
    // The `<=` lets a run that ends in '\n' end cleanly. For "ab\n": "ab" is wrapped, the newline
    // is written, then start equals the size, the empty piece is skipped and the loop breaks.
    while (start <= run.text.size()) {
      size_t end = run.text.find('\n', start);
      std::string_view piece(run.text.data() + start,
                             (end == std::string::npos ? run.text.size() : end) - start);
      if (!piece.empty()) {
        out += on;
        out += piece;
        out += "\x1b[0m";
      }
      if (end == std::string::npos) break;
      out += '\n';
      start = end + 1;
    }
  }
  return out;
}

}  // namespace tallowmere::cli
