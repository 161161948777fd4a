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
//
// Threads: the candidate columns are searched side by side, each on one thread, reading the rows'
// table, which must not change meanwhile (driver_table.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "factor_cli/drivers/driver_rows.h"

namespace tallowmere::drivers {

struct ResidualSignal {
  std::string name;         // a column's header text, or "{header} = {value}"
  std::string signal_type;  // "numeric", "categorical" or "left_out"
  double score = 0.0;
  std::string detail;

  bool operator==(const ResidualSignal&) const = default;
};

struct ResidualSummary {
  double residual_pct = 0.0;
  double residual_amount = 0.0;
  std::vector<ResidualSignal> signals;
};

// The residuals of a model over the rows of a `DriverRows`, computed a block at a time where the
// search needs them: a residual per row would take 8 bytes a row for the whole run, and the
// search reads them only a block at a time. A model computes each row's residual from that row's
// cells alone, so a block computed twice gives the same figures.
class ResidualModel {
 public:
  virtual ~ResidualModel() = default;
  // The blocks of numbers `fill` reads through (the caller's own, reused from block to block).
  virtual size_t scratch_blocks() const = 0;
  // For positions [begin, end) of the rows (at most kBlockRows): each row's residual, `present`
  // 0 for a row without one (not a pair of the search).
  virtual void fill(size_t begin, size_t end, NumberBlock& out, NumberBlock* scratch) const = 0;
};

// What makes a column line up with the residual: a numeric column's |r| of at least
// kMinCorrelation, or a value of another column whose kMinGroupRows rows or more carry a mean
// residual of at least kMinGroupMean in magnitude. A report that finds none says so in these
// figures.
inline constexpr double kMinCorrelation = 0.3;
inline constexpr size_t kMinGroupRows = 3;
inline constexpr double kMinGroupMean = 1000.0;

// Below this size in percent of the base (what the summaries show as 0.0%) a residual is
// rounding noise, and no search runs, however large its amount.
inline constexpr double kResidualNoisePct = 0.05;

// |amount| >= 10000 or |pct| >= 0.5 (inclusive), unless |pct| is below kResidualNoisePct; a
// value that is not a number triggers (an amount even beside a small percentage). A residual without a
// percentage (`pct` none: the change's base is 0) is judged by its amount.
bool residual_search_triggered(double residual_amount, std::optional<double> residual_pct);

// `residual_search_triggered` of a residual and its percentage of `base`, the percentage left out
// where the base is 0 (base::is_zero_base): the rule every caller applies to its own figures.
bool residual_search_triggered_on_base(double residual_amount, double residual_pct, double base);

// What a search read: how many columns it took for numbers (a correlation) and how many for
// categories (the mean residual of each value), so that a report can say why none lined up.
struct ResidualSearch {
  size_t numeric = 0;
  size_t categorical = 0;

  bool operator==(const ResidualSearch&) const = default;
};

// The pairs are the rows of `rows` that have a residual, in the order of `rows`; every column the
// search reads (all but the excluded ones and those named like a date or time) must be kept.
// `searched`, when given, receives what the search read.
std::vector<ResidualSignal> find_residual_signals(const DriverRows& rows, const ResidualModel& residuals,
                                                  const std::set<size_t>& excluded,
                                                  ResidualSearch* searched = nullptr);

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

// The signals a report lists: `accounted` first (parts of the residual whose amount is known,
// such as rows a split left out), then `searched` (the search's at most 3), each in its own
// order. A known part of the residual goes before a column that only lines up with it, and takes
// no place of the search's: the columns that line up with the rest are listed as without it.
std::vector<ResidualSignal> listed_signals(std::vector<ResidualSignal> accounted,
                                           const std::vector<ResidualSignal>& searched);

// The JSON forms (sorted keys): {"residual_amount", "residual_pct", "signals": [...]} and
// {"detail", "name", "score", "signal_type"}; a non-finite number is written as null.
void serialize_residual_summary(base::JsonWriter& json, const ResidualSummary& summary);

// Display text of a signal name: "a=b" shows as "a = b"; names holding " = " or no "=" as they are.
std::string segment_label(std::string_view name);

// A signal as both driver reports list it, "- {segment_label}: {detail}": as it is for standard
// output, and with the label and the detail shown as written (base/markdown_text.h) for the
// markdown reports (a detail may name a column).
std::string signal_line(const ResidualSignal& signal);
std::string signal_markdown_line(const ResidualSignal& signal);

}  // namespace tallowmere::drivers
