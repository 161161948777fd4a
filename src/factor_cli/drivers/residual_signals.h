// Residual signals: columns that line up with what a decomposition leaves unexplained.
//
// Given the per-row residuals of a model, the search looks at every column not excluded (and
// not named like a date or time): a numeric column gives a signal when its Pearson correlation
// with the residual reaches 0.3 in magnitude; any other column gives one when the value whose
// rows carry the strongest mean residual (at least 3 rows, scored sqrt(rows) * |mean|) has a
// mean residual of at least 1000 in magnitude. The three strongest signals are kept.
//
// Callers may rely on:
//   - the search never fails; an empty pair list gives no signals;
//   - the result is sorted by score descending, then name ascending (byte order), stable, with
//     a not-a-number score placed last; at most 3 signals;
//   - categorical scores are at least sqrt(3) * 1000 and numeric ones at most 1, so categorical
//     signals always rank first;
//   - `residual_search_triggered` is the one trigger rule of both driver commands.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "factor_cli/drivers/driver_rows.h"
#include "factor_cli/inputs/large_buffer.h"

namespace tallowmere::drivers {

struct ResidualSignal {
  std::string name;         // a column's header text, or "{header} = {value}"
  std::string signal_type;  // "numeric" or "categorical"
  double score = 0.0;
  std::string detail;

  bool operator==(const ResidualSignal&) const = default;
};

struct ResidualSummary {
  double residual_pct = 0.0;
  double residual_amount = 0.0;
  std::vector<ResidualSignal> signals;
};

// One row of the model with its residual.
struct ResidualPair {
  size_t row;  // index in the DriverRows
  double residual;
};
using ResidualPairs = std::vector<ResidualPair, inputs::LargeBufferAllocator<ResidualPair>>;

// |amount| >= 10000 or |pct| >= 0.5 (inclusive); a value that is not a number triggers too.
bool residual_search_triggered(double residual_amount, double residual_pct);

std::vector<ResidualSignal> find_residual_signals(const DriverRows& rows, const ResidualPairs& pairs,
                                                  const std::set<size_t>& excluded);

// One value of a categorical column: the residual sum and the row count of its rows.
struct ResidualGroup {
  std::string_view value;
  double sum = 0.0;
  size_t count = 0;
};

struct BestResidualCategory {
  std::string_view value;
  double mean = 0.0;
  size_t count = 0;
  double score = 0.0;
};

// The group with the highest sqrt(count) * |mean| among groups of at least 3 rows; of groups
// with equal scores the first in the list wins. None when no group has 3 rows.
std::optional<BestResidualCategory> best_residual_category(const std::vector<ResidualGroup>& groups);

void sort_residual_signals(std::vector<ResidualSignal>& signals);

// The JSON forms (sorted keys): {"residual_amount", "residual_pct", "signals": [...]} and
// {"detail", "name", "score", "signal_type"}; a non-finite number is written as null.
void serialize_residual_summary(base::JsonWriter& json, const ResidualSummary& summary);

// Display text of a signal name: "a=b" shows as "a = b"; names holding " = " or no "=" as they are.
std::string segment_label(std::string_view name);

// A signal as both driver reports list it, "- {segment_label}: {detail}": as it is for standard
// output, and with the label shown as written (base/markdown_text.h) for the markdown reports.
std::string signal_line(const ResidualSignal& signal);
std::string signal_markdown_line(const ResidualSignal& signal);

}  // namespace tallowmere::drivers
