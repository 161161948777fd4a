// Small text helpers that modules all over the program need: joining a list, substring tests,
// ASCII digits and a path shown as text.
//
// Callers may rely on:
//   - `join` puts the separator only between parts: no parts give "", one part gives that part
//     unchanged;
//   - `contains` and `contains_any` compare bytes exactly (no case folding); an empty part is
//     contained in every text, and `contains_any` with no parts is false;
//   - `is_digit` is true for the ASCII digits '0' to '9' only, whatever the locale;
//   - `path_text` shows a path's bytes as UTF-8 text with every maximal invalid subpart replaced
//     by U+FFFD (as `decode_utf8_lossy` does), so a message or a line naming a path stays valid
//     UTF-8 whatever bytes the name holds; valid names come back unchanged.
// None of these functions throws.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tallowmere::base {

// The parts in order with `separator` between each two.
std::string join(std::span<const std::string> parts, std::string_view separator);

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

// A path for messages and report lines. A std::string or string_view of path bytes converts to
// the path implicitly.
std::string path_text(const std::filesystem::path& path);

}  // namespace tallowmere::base
