#include "factor_cli/options/list_items.h"

#include <cstddef>

#include "base/csv.h"
#include "base/strings.h"

namespace tallowmere::options {

std::optional<std::vector<std::string>> split_list_items(std::string_view value, std::string_view* reason,
                                                         ItemQuotes quotes) {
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
      const size_t from = i;
      std::string part;
      if (!base::read_quoted_part(value, i, part)) {
        if (reason != nullptr) *reason = kUnclosedQuote;
        return std::nullopt;
      }
      if (quotes == ItemQuotes::Keep) {
        item.append(value.substr(from, i - from));
      } else {
        item.append(part);
      }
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

std::optional<std::string> read_single_name(std::string_view value, std::string_view* reason) {
  if (!value.starts_with('"')) return std::string(value);
  std::optional<std::vector<std::string>> items = split_list_items(value, reason);
  if (!items) return std::nullopt;
  if (items->size() != 1) {
    if (reason != nullptr) *reason = kOneNameOnly;
    return std::nullopt;
  }
  return std::move(items->front());
}

std::string quoted_list_item(std::string_view name, std::string_view also_quoted) {
  const bool quote = name.starts_with('"') || name.find(',') != std::string_view::npos ||
                     name.find_first_of(also_quoted) != std::string_view::npos;
  if (!quote) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::vector<std::string> quoted_list_items(std::span<const std::string> names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(quoted_list_item(name));
  return out;
}

std::string join_list_items(std::span<const std::string> names) {
  return base::join(quoted_list_items(names), ", ");
}

}  // namespace tallowmere::options
