// The drivers of analyze-investigate: one aggregation over one column (or the plain row
// count), named by a label that the reports show.
//
// A driver comes from a `--drivers` token ("revenue", "sum(revenue)", "avg(price)", "count(*)",
// "count_distinct(customer_id)", ...) or from the automatic selection (driver_selection.h), which
// builds labels of the same forms. The list then loses repeated drivers (a repeated label, or a
// repeated column and function under another label) and passes the include/exclude filter;
// every step keeps the relative order of the drivers it keeps.
//
// Callers may rely on:
//   - a label is the function form with the column's header text as the header writes it
//     ("avg(revenue)" for the token "Mean( REVENUE )"), or the header text alone for a bare
//     column, or "count(*)" for the row count (the only driver without a column);
//   - `parse_driver_token` fails with "empty driver token", "unsupported driver function '{}';
//     use sum, avg/mean, count, count_distinct" or the column resolution's own "driver column
//     '{}' not found. Available columns: ..."; filtering and dedupe never fail;
//   - names in filters match labels ignoring ASCII case, and also name every function applied to
//     that column ("revenue" names "sum(revenue)" and "count_distinct(Revenue)").
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowmere::drivers {

enum class DriverFunction { Sum, Avg, Count, CountDistinct };

struct DriverSpec {
  std::optional<size_t> column;  // absent only for "count(*)"
  std::string label;
  DriverFunction function = DriverFunction::Sum;

  bool operator==(const DriverSpec&) const = default;
};

// (function name trimmed and ASCII-lower-cased, argument trimmed) when the text has the form
// name(argument): a "(" that is not the first character, the text ending in ")", a name that is
// not blank. The argument runs from the first "(" to the final ")" and may itself hold parentheses.
std::optional<std::pair<std::string, std::string>> split_function_call(std::string_view text);

DriverSpec parse_driver_token(std::string_view token, std::span<const std::string> header);

// "count(*)": the records, the one driver without a column.
DriverSpec record_count_driver();

// Include first (only when its set is not empty), then exclude.
std::vector<DriverSpec> filter_driver_specs(std::vector<DriverSpec> specs,
                                            std::span<const std::string> include,
                                            std::span<const std::string> exclude);

// The first driver of each label (byte for byte) stays, and so does the first driver of each
// (column, function): "x" and "sum(x)" are one driver.
std::vector<DriverSpec> dedupe_driver_specs(std::vector<DriverSpec> specs);

}  // namespace tallowmere::drivers
