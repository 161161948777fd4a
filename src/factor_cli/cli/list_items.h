// The items of one value of a list option (`--metrics`, `--group-by`, `--where`, `--drivers`,
// `--dimensions`, `--percentiles`, ...): the one splitting rule of every list option.
//
// A value is split at each "," into items, kept verbatim (no trimming, empty items included). A
// column name or a filter value may itself hold a comma ("Revenue, USD", "SMITH, JESSE"), so an
// item may be quoted as a CSV field is: a double quote at the start of the item, or right after
// the item's first "=" (the value of a `--where` clause), opens a quoted part in which commas
// belong to the item and a doubled quote stands for one; the next single quote closes it, and
// the quotes themselves are dropped. Text after the closing quote joins the item, as the CSV
// reader does with a field.
//
// Callers may rely on:
//   - a value without a double quote at the start of an item or right after an item's first "="
//     splits exactly as a plain split at every "," does; a quote anywhere else is an ordinary
//     character;
//   - an empty value gives one empty item, and "a,,b" gives "a", "" and "b";
//   - a quoted part that is never closed is refused: the result is empty and `reason` holds
//     kUnclosedQuote.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::cli {

inline constexpr std::string_view kUnclosedQuote =
    "unclosed double quote: a quoted name or value ends with a double quote, and a quote inside it is "
    "doubled";

std::optional<std::vector<std::string>> split_list_items(std::string_view value, std::string_view* reason);

}  // namespace tallowmere::cli
