#include "factor_cli/investigate/reply_objects.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/check.h"

namespace tallowmere::investigate {

// The object of one brace is found by walking forward from it with a depth and a string state
// (outside a string, inside one, or right after a backslash inside one).
//
// Walking from every brace on its own costs the text's length times its nesting, so all walks
// run at once. A walk's string state does not depend on its depth, and walks in the same state
// see every character alike, so they form one group per state, at most three, whose depths move
// together. Every walk starts outside a string at depth 1, so the walks of a group hold exactly
// the depths 1 to k: a group is a stack of levels, the walks of one depth each, depth 1 on top. A
// "{" pushes a level of one new walk, a "}" pops the top level and closes its walks, and two
// groups that reach the same state (at a quote, or after an escaped character) merge level by
// level from the top. Each step of a merge makes two levels one, and only braces make levels, so
// all merges together cost no more than the text's length: the pass is linear.
//
// The walks of a level form a tree. Its root's entry holds the root of the next deeper level while
// the level is open, and the closing position once it closes; any other walk's entry holds its
// parent. The trees are flattened at the end, so `closes` is the only table: four bytes per byte
// of the text, and a bit.
std::vector<Pos> object_closes(std::string_view text) {
  TM_CHECK_MSG(text.size() < kNoClose, "a planner reply of 4 GiB or more");
  std::vector<Pos> closes(text.size(), kNoClose);
  std::vector<bool> is_root(text.size(), false);
  struct Group {
    Pos top = kNoClose;  // the root of the level at depth 1
    size_t levels = 0;
  };
  // The levels of `b` join those of `a` depth by depth; what `b` has deeper hangs below `a`.
  auto merge = [&](Group a, Group b) {
    if (b.levels == 0) return a;
    if (a.levels == 0) return b;
    Pos in_a = a.top;
    Pos in_b = b.top;
    Pos last_a = kNoClose;
    for (size_t d = std::min(a.levels, b.levels); d > 0; --d) {
      const Pos below_a = closes[in_a];
      const Pos below_b = closes[in_b];
      is_root[in_b] = false;
      closes[in_b] = in_a;
      last_a = in_a;
      in_a = below_a;
      in_b = below_b;
    }
    if (b.levels > a.levels) closes[last_a] = in_b;
    return Group{a.top, std::max(a.levels, b.levels)};
  };

  Group outside, inside, escaped;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const Group entering = merge(outside, escaped);
      outside = inside;
      inside = entering;
      escaped = Group{};
      continue;
    }
    if (c == '\\') {
      std::swap(escaped, inside);
      continue;
    }
    // Any other character ends an escape; outside a string only braces change a depth.
    inside = merge(inside, escaped);
    escaped = Group{};
    if (c == '{') {
      is_root[i] = true;
      closes[i] = outside.top;
      outside = Group{static_cast<Pos>(i), outside.levels + 1};
    } else if (c == '}' && outside.levels > 0) {
      const Pos top = outside.top;
      outside = Group{closes[top], outside.levels - 1};
      closes[top] = static_cast<Pos>(i);
    }
  }
  // The levels still open never close.
  for (Group g : {outside, inside, escaped}) {
    for (Pos root = g.top; g.levels > 0; --g.levels) {
      const Pos below = closes[root];
      closes[root] = kNoClose;
      root = below;
    }
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{' || is_root[i]) continue;
    Pos root = static_cast<Pos>(i);
    while (!is_root[root]) root = closes[root];
    const Pos close = closes[root];
    for (Pos walk = static_cast<Pos>(i); !is_root[walk];) {
      const Pos parent = closes[walk];
      closes[walk] = close;
      is_root[walk] = true;
      walk = parent;
    }
  }
  return closes;
}

// An open bracket's entry holds the one around it until it closes, so the table is all there is.
std::vector<Pos> bracket_closes(std::string_view text, size_t limit) {
  std::vector<Pos> closes(text.size(), kNoClose);
  Pos innermost = kNoClose;
  for (size_t i = 0; i < limit; ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < limit && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[') {
      closes[i] = innermost;
      innermost = static_cast<Pos>(i);
    } else if ((c == '}' || c == ']') && innermost != kNoClose) {
      const Pos outer = closes[innermost];
      closes[innermost] = static_cast<Pos>(i);
      innermost = outer;
    }
  }
  while (innermost != kNoClose) {
    const Pos outer = closes[innermost];
    closes[innermost] = kNoClose;
    innermost = outer;
  }
  return closes;
}

std::optional<size_t> json_error_at(std::string_view text) {
  struct Sax {
    using json = nlohmann::json;
    std::optional<size_t> error;
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(json::string_t&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    // `read` counts the characters read, the one that showed the error (or the end of the text)
    // included; `token` holds the bytes of the token that ends there (a control character in it
    // is spelled out at more than its length, which only moves the start earlier).
    bool parse_error(std::size_t read, const std::string& token, const nlohmann::detail::exception&) {
      const size_t end = std::min(read, size);
      error = end - std::min(end, token.size());
      return false;
    }
    size_t size = 0;
  } sax;
  sax.size = text.size();
  nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  if (sax.error) return std::min(*sax.error, text.size());
  return std::nullopt;
}

}  // namespace tallowmere::investigate
