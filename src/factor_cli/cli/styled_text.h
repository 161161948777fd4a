// Text of help and usage errors with optional styling.
//
// The command line builds its answers as runs of text, each with a style. `plain()` is the text
// exactly as specified (what files and pipes receive); `ansi()` adds terminal escapes around the
// styled runs. Styling never changes the plain text, so widths are always measured on it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::cli {

enum class Style {
  None,
  Header,   // section headings and "Usage:"
  Literal,  // option and subcommand names
  Error,    // the "error:" label
  Tip,      // the "tip:" label
  Invalid,  // the offending text
  Valid,    // a suggested name
};

class StyledText {
 public:
  StyledText& add(std::string_view text, Style style = Style::None);
  StyledText& add(const StyledText& other);

  std::string plain() const;
  std::string ansi() const;
  bool empty() const { return runs_.empty(); }

 private:
  struct Run {
    Style style;
    std::string text;
  };
  std::vector<Run> runs_;
};

}  // namespace tallowmere::cli
