#include "factor_cli/options/list_items.h"

#include <cstddef>

#include "base/csv.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace tallowmere::options {

namespace {

// Where a quoted part may open when its place starts at `from`: past the white space there, which
// is layout (a list printed back as `a, "b, c"` puts a space before the quote).
size_t quote_place(std::string_view value, size_t from) {
  return value.size() - base::trim_start(value.substr(from)).size();
}

}  // namespace

std::optional<std::vector<std::string>> split_list_items(std::string_view value, std::string_view* reason,
                                                         ItemQuotes quotes) {
  std::vector<std::string> items;
  std::string item;
  // Where a quoted part may open in the current item: its first byte, then the byte after its
  // first "=" outside quotes, white space before either aside. Anywhere else a quote is plain
  // text, so lists written without quotes split as they always did. `kept` is the item's length
  // where that white space starts, so that a dropped quote drops the white space before it too.
  size_t opens_at = quote_place(value, 0);
  size_t kept = 0;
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
        continue;
      }
      item.resize(kept);
      item.append(part);
      // White space between the closing quote and the item's end is layout as well; other text
      // after the quote joins the item.
      if (const size_t next = quote_place(value, i); next == value.size() || value[next] == ',') i = next;
      continue;
    }
    ++i;
    if (c == ',') {
      items.push_back(std::move(item));
      item.clear();
      opens_at = quote_place(value, i);
      kept = 0;
      seen_equals = false;
      continue;
    }
    item.push_back(c);
    if (c == '=' && !seen_equals) {
      seen_equals = true;
      opens_at = quote_place(value, i);
      kept = item.size();
    }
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
  // A name whose first character past white space is a quote would open a quoted part.
  const bool quote = base::trim_start(name).starts_with('"') || name.find(',') != std::string_view::npos ||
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

std::vector<std::string> quoted_list_items(std::span<const std::string> names, std::string_view also_quoted) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(quoted_list_item(name, also_quoted));
  return out;
}

std::string join_list_items(std::span<const std::string> names, std::string_view also_quoted) {
  return base::join(quoted_list_items(names, also_quoted), ", ");
}

}  // namespace tallowmere::options
