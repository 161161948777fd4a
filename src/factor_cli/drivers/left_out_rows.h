// The rows that analyze-drivers' split does not take whole, and what they hold.
//
// The split sums the metric over the rows whose metric cell holds a number, and values the two
// terms and the modeled total over the rows whose two term cells hold numbers (identity.h). A row
// where one of those three cells holds no number (empty, a missing-value marker such as NA, or any
// other text that reads as none) is left out of part of the split:
//   - without the metric, it still counts in both terms and in the modeled total, so the residual
//     holds minus what the identity makes of it (its modeled amount);
//   - without a term, it counts in neither term nor in the modeled total, but its metric counts in
//     the metric's total, so the residual holds that amount;
//   - without the metric and a term, it counts nowhere.
// (On the base side the residual holds each amount with the opposite sign.) The reports count
// these rows per side and per set of empty columns, with the amount they hold: the metric where
// their metric cells hold numbers, the modeled amount where only the metric is missing. When that
// amount alone reaches the residual's threshold (`residual_search_triggered`), the residual
// signals name the rows.
//
// Callers may rely on:
//   - a run where every row holds the metric and both terms has no group at all;
//   - the groups come base side first, then new; within a side by the columns they lack, in the
//     order metric, left term, right term, then metric and left, metric and right, left and right,
//     all three (a fixed order, whatever order the rows come in);
//   - the amounts are summed in row order, as the split's own sums are, the modeled amount over
//     the rows the modeled total would count (a quotient's divisor of about 0 adds nothing).
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "factor_cli/drivers/driver_rows.h"
#include "factor_cli/drivers/identity.h"
#include "factor_cli/drivers/residual_signals.h"

namespace tallowmere::drivers {

enum class Side { Base, New };

// The rows of one side that lack the same columns of the identity.
struct LeftOutGroup {
  Side side = Side::Base;
  std::vector<std::string> without;  // header texts, in the order metric, left term, right term
  size_t rows = 0;
  // The metric's sum over the rows, none (NaN) when they lack it; left op right summed over rows
  // that lack only the metric, none for any other.
  double metric_amount = std::numeric_limits<double>::quiet_NaN();
  double modeled_amount = std::numeric_limits<double>::quiet_NaN();
};

std::vector<LeftOutGroup> left_out_rows(const DriverRows& rows, size_t metric,
                                        const IdentityCandidate& identity);

// "rows without population", "rows without gdp and gdp_per_capita", "rows without a, b and c".
std::string left_out_name(const LeftOutGroup& group);

// "4 base rows, 5,540.00 cases" (the metric's header text as the unit of its amount), "1 new
// row, modeled at 93,275.00 cases" where the rows lack only the metric, "3 new rows" where they
// lack the metric and a term.
std::string left_out_detail(const LeftOutGroup& group, std::string_view metric);

// Each group's line as the summary shows it ("- {name}: {detail}"), and as the markdown report
// does, the names shown as written.
std::string left_out_line(const LeftOutGroup& group, std::string_view metric);
std::string left_out_markdown_line(const LeftOutGroup& group, std::string_view metric);

// The residual signals of the groups whose amount (metric or modeled) alone reaches the
// residual's threshold, judged on the metric's base sum as the residual is: a signal of type
// "left_out" named and detailed as above, scored as a categorical group of residuals would be
// (sqrt(rows) x |mean|, the amount spread over its rows), strongest first.
std::vector<ResidualSignal> left_out_signals(const std::vector<LeftOutGroup>& groups, std::string_view metric,
                                             double metric_base);

// The JSON form: an array of {"metric_amount", "modeled_amount" (each null where none), "rows",
// "side" ("base" or "new"), "without" (array of header texts)}.
void serialize_left_out(base::JsonWriter& json, const std::vector<LeftOutGroup>& groups);

}  // namespace tallowmere::drivers
