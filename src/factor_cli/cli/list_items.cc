#include "factor_cli/cli/list_items.h"

#include <cstddef>

namespace tallowmere::cli {

std::optional<std::vector<std::string>> split_list_items(std::string_view value, std::string_view* reason) {
  std::vector<std::string> items;
  std::string item;
  // Where a quoted part may open in the current item: its first byte, then the byte after its
  // first "=" outside quotes. Anywhere else a quote is plain text, so lists written without
  // quotes split as they always did.
  size_t opens_at = 0;
  bool seen_equals = false;
  size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (c == '"' && i == opens_at) {
      // Up to the closing quote; a doubled quote inside gives one.
      for (++i;; ++i) {
        if (i == value.size()) {
          if (reason != nullptr) *reason = kUnclosedQuote;
          return std::nullopt;
        }
        if (value[i] != '"') {
          item.push_back(value[i]);
        } else if (i + 1 < value.size() && value[i + 1] == '"') {
          item.push_back('"');
          ++i;
        } else {
          break;
        }
      }
      ++i;  // past the closing quote
      continue;
    }
    ++i;
    if (c == ',') {
      items.push_back(std::move(item));
      item.clear();
      opens_at = i;
      seen_equals = false;
      continue;
    }
    if (c == '=' && !seen_equals) {
      seen_equals = true;
      opens_at = i;
    }
    item.push_back(c);
  }
  items.push_back(std::move(item));
  return items;
}

}  // namespace tallowmere::cli
