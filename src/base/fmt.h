// A minimal "{}" formatter for messages (g++ 12 has no <format>).
//
// `fmt("failed to read csv '{}': {}", path, reason)` replaces each "{}" in order with the next
// argument. Arguments may be text (anything convertible to std::string_view), single characters
// or integers. Floating-point values are deliberately not accepted: numbers in messages and
// reports go through the formatting helpers, which fix their digits. "{{" and "}}" are literal
// braces. A count mismatch between placeholders and arguments is a programming error.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/check.h"

namespace tallowmere::base {

namespace fmt_detail {

inline void append_arg(std::string& out, std::string_view v) { out.append(v); }
inline void append_arg(std::string& out, const std::string& v) { out.append(v); }
inline void append_arg(std::string& out, const char* v) { out.append(v); }
inline void append_arg(std::string& out, char v) { out.push_back(v); }
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void append_arg(std::string& out, T v) {
  out.append(std::to_string(v));
}

// Appends pattern text up to the next "{}" (handling "{{" / "}}"); returns false at the end.
inline bool advance(std::string& out, std::string_view& pattern) {
  while (!pattern.empty()) {
    char c = pattern.front();
    if (c == '{' && pattern.size() >= 2 && pattern[1] == '}') {
      pattern.remove_prefix(2);
      return true;
    }
    if ((c == '{' || c == '}') && pattern.size() >= 2 && pattern[1] == c) {
      out.push_back(c);
      pattern.remove_prefix(2);
      continue;
    }
    out.push_back(c);
    pattern.remove_prefix(1);
  }
  return false;
}

}  // namespace fmt_detail

template <typename... Args>
std::string fmt(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  (
      [&] {
        bool found = fmt_detail::advance(out, pattern);
        TM_CHECK_MSG(found, "fmt: more arguments than placeholders");
        fmt_detail::append_arg(out, args);
      }(),
      ...);
  bool extra = fmt_detail::advance(out, pattern);
  TM_CHECK_MSG(!extra, "fmt: more placeholders than arguments");
  return out;
}

}  // namespace tallowmere::base
