// How an option names a column or writes a filter when the name holds a comma: the one splitting
// rule of every list option (`--metrics`, `--group-by`, `--where`, `--drivers`, `--dimensions`,
// `--percentiles`, ...), the same quotes for the options that take one name (`--metric`,
// `--date-column`, `--rank-by`), and its inverse for the lists the tool prints back.
//
// A value is split at each "," into items, kept verbatim (no trimming, empty items included). A
// column name or a filter value may itself hold a comma ("Revenue, USD", "SMITH, JESSE"), so an
// item may be quoted as a CSV field is: a double quote at the start of the item, or right after
// the item's first "=" (the value of a `--where` clause), white space before it aside, opens a
// quoted part in which commas belong to the item and a doubled quote stands for one; the next
// single quote closes it, and the quotes themselves are dropped, with the white space before the
// opening quote and any between the closing quote and the item's end (so the list printed back
// as `a, "b, c"` gives `a` and `b, c`). Other text after the closing quote
// joins the item, as the CSV reader does with a field. The clauses of `--where` keep their quotes
// and that white space (`ItemQuotes::Keep`): the clause reader reads the column and the value
// apart, so that a quoted column may hold "=".
//
// Callers may rely on:
//   - a value without a double quote at the start of an item or right after an item's first "="
//     (white space before it aside) splits exactly as a plain split at every "," does; a quote
//     anywhere else is an ordinary character;
//   - an empty value gives one empty item, and "a,,b" gives "a", "" and "b";
//   - a quoted part that is never closed is refused: the result is empty and `reason` holds
//     kUnclosedQuote;
//   - `quoted_list_item` is the inverse of reading one item: splitting its result gives back the
//     name, and a name that needs no quotes comes back as it is;
//   - a list printed back by `join_list_items` splits into its names, those without quotes with
//     the space before them, which the column lookups trim (inputs/columns.h).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::options {

inline constexpr std::string_view kUnclosedQuote =
    "unclosed double quote: a quoted name or value ends with a double quote, and a quote inside it is "
    "doubled";

inline constexpr std::string_view kOneNameOnly =
    "the option takes one name: put the whole name in double quotes, a double quote inside it doubled";

// Whether the items lose their quotes (names) or keep them for a reader of their own (clauses).
enum class ItemQuotes { Drop, Keep };

std::optional<std::vector<std::string>> split_list_items(std::string_view value, std::string_view* reason,
                                                         ItemQuotes quotes = ItemQuotes::Drop);

// The one name given to an option that takes a single name: a value that opens with a double quote
// is read as one quoted item ("\"GDP, USD\"" gives GDP, USD); any other value is the name as
// written, commas included. Nothing when the quote never closes (kUnclosedQuote) or the value holds
// more than one item (kOneNameOnly).
std::optional<std::string> read_single_name(std::string_view value, std::string_view* reason);

// `name` as a list option takes it: in double quotes, a quote inside doubled, when it holds a comma
// or one of `also_quoted` or opens with a double quote (white space before it aside); otherwise as
// it is.
std::string quoted_list_item(std::string_view name, std::string_view also_quoted = {});

// Each name quoted as above, for a list printed back so that it reads back as the same names.
std::vector<std::string> quoted_list_items(std::span<const std::string> names,
                                           std::string_view also_quoted = {});

// The quoted names joined by ", ".
std::string join_list_items(std::span<const std::string> names, std::string_view also_quoted = {});

}  // namespace tallowmere::options
