// The two-term identity of analyze-drivers and the split of a metric's change between its terms.
//
// A candidate identity is metric ≈ left * right or metric ≈ left / right over two numeric columns
// of the combined rows; its fit is the mean absolute percentage error over the rows where all
// three cells are numbers (rows with a zero metric, and for a quotient a zero divisor, left out).
// The best fit within 15% is accepted.
//
// The change split values the two terms per frame so that they give the modeled total exactly
// (left * right, or left / right, is the sum of the row-wise identity): one term is its sum over
// the rows the identity counts, the other (the weighted term) is what the modeled total makes of
// it, so its log ratios and the other term's add up to the modeled total's. For a product that is
// the mean of the weighted term weighted by the other (revenue / units is the unit-weighted
// price); for a quotient whose divisor is weighted, the divisor's mean weighted by the row-wise
// quotient. Which term is weighted (`weighted_term`): the ratio-like one where exactly one name
// is ratio-like (`is_ratio_like_name`); where the names do not decide, the divisor of a quotient,
// and of a product the term the data says: a term whose values all lie between 0 and 1 is a
// share, and otherwise the term whose log tracks the metric's less from row to row is the
// averaged one; only where the data does not decide either, the left term. The modeled change is then shared
// between the terms by log ratio (the logarithmic-mean split, whose limit at a modeled change of 0 gives
// terms that cancel equal and opposite shares), so the two shares add up to it and each has the sign of its
// term's movement (a divisor's growth counts against the metric). Every percentage of the split (change,
// modeled change, contributions, residual) is taken on the metric's base sum, so each matches its
// amount and the modeled change plus the residual is the change (split_percent.h: none from a base
// of 0).
//
// Callers may rely on:
//   - sums run in row order and formulas are evaluated as written (no reassociation), so the
//     numbers are reproducible to the last digit;
//   - a weighted term whose other side is about 0 has no value; the log shares exist only while
//     both terms are above 0 in both frames (and are then 0 only for a term that did not move);
//     without them a modeled change of about 0 has shares of 0 and any other none;
//   - nothing here throws: unreadable cells are skipped.
//
// Threads: the candidate columns are screened (a file of many) and decoded a stretch of blocks at
// a time on several threads, and the candidate pairs fitted side by side over each stretch, each
// on one thread, reading the rows' table, which must not change meanwhile (driver_table.h).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/numbers.h"
#include "factor_cli/drivers/column_sample.h"
#include "factor_cli/drivers/driver_rows.h"
#include "factor_cli/drivers/residual_signals.h"

namespace tallowmere::drivers {

enum class IdentityOp { Multiply, Divide };

// "multiply" / "divide".
std::string_view identity_op_name(IdentityOp op);

struct IdentityCandidate {
  std::string metric;
  std::string left;
  std::string right;
  size_t left_index = 0;
  size_t right_index = 0;
  double fit_mape = 0.0;  // a fraction: 0.05 is 5%
  uint64_t fit_rows = 0;
  IdentityOp op = IdentityOp::Multiply;
  bool left_is_ratio = false;
  bool right_is_ratio = false;
};

// The term valued as a weighted mean, the other keeping its sum.
enum class WeightedTerm { Left, Right };

// The percentages are none (NaN) where they do not exist (split_percent.h), and so is a term
// value or a log ratio that does not.
struct ChangeSplit {
  WeightedTerm weighted = WeightedTerm::Left;
  double metric_base = 0.0;
  double metric_new = 0.0;
  double change_pct = 0.0;
  double left_base = 0.0;
  double left_new = 0.0;
  double right_base = 0.0;
  double right_new = 0.0;
  double left_log = 0.0;
  double right_log = 0.0;  // negated for a quotient: a growing divisor lowers the metric
  double contrib_left_pct = 0.0;
  double contrib_right_pct = 0.0;
  double modeled_base = 0.0;
  double modeled_new = 0.0;
  double modeled_pct = 0.0;   // (modeled_new - modeled_base) as a percentage of metric_base
  double residual_pct = 0.0;  // change_pct - modeled_pct
  double residual_amount = 0.0;
  double explained_share_pct = 0.0;  // the modeled change as a percentage of the real change
};

// How a column is totalled in one frame.
enum class TermAggregation { Sum, Avg };

// Names of averaged quantities (rates, ratios, prices, shares, means, ...), matched by word
// (inputs::name_words: "pricePerUnit" is price, per, unit), ASCII case ignored: a name with one of
// the words avg, average, mean, per or percapita; else, unless a word is count ("share_count" is
// a quantity), one of rate, ratio, pct, percent, percentage, conversion, price, arpu, cpc, cpm,
// margin, yield or share, or its plural (not "shares" or "conversions": counts). A word is never
// matched inside another: "duration_hours" holds no ratio, "separate_fee" no rate.
bool is_ratio_like_name(std::string_view name);

// A column other than the metric with at least 20 numbers in the first 5000 combined rows
// (kMinSampleValues, kSampleRows). A column the table does not keep is none (a plan leaves out
// only columns that cannot be one).
std::optional<std::pair<size_t, std::string>> is_numeric_candidate_column(size_t column,
                                                                          const std::string& header_text,
                                                                          const DriverRows& rows,
                                                                          size_t metric);

// The columns an identity takes its terms from: `is_numeric_candidate_column` of every header
// column, in header order.
std::vector<std::pair<size_t, std::string>> identity_term_columns(const DriverRows& rows, size_t metric);

// The most term columns whose every pair is fitted over every row. A file with more (a wide file
// of numbers) has its pairs screened over its first rows first, and the columns of the pairs that
// fit best there are those fitted: so the pairs fitted over every row stay at most
// kMaxPairedColumns * (kMaxPairedColumns - 1) / 2 and the search keeps no state per pair of the
// file. The screening:
//   - its rows: the first kSampleRows, or fewer where they would hold more than kMostScreenValues
//     numbers over all the candidate columns (never fewer than kMinScreenRows), decoded once;
//   - its pairs: every pair of candidate columns, fitted over those rows as the search fits them,
//     while the columns squared times the rows is at most kMostScreenWork (about 6,000 columns of 60
//     rows); else the pairs of each column with the anchors, the columns whose logarithm follows
//     the metric's most closely over those rows (|r| of ln|x| and ln|y| where both are numbers
//     other than about 0: each term of a product or a quotient carries a part of the metric's
//     logarithm), as many as keep the anchors times the columns times the rows within
//     kMostScreenWork, and never fewer than kMaxPairedColumns;
//   - its result: the columns of the best pairs (the lower error of product and quotient, equal
//     errors in the order the pairs are generated), taken until kMaxPairedColumns are. The anchors
//     are screened four at a time and each four keep their kMaxPairedColumns best pairs (the memory
//     stays bounded), so the kMaxPairedColumns best pairs of all are always among those taken from;
//     past them a pair may be missing that a four kept no room for.
// Where the rows screened are every row and every pair is screened, the best pair fitted is the
// best of the whole file, as without the screening.
inline constexpr size_t kMaxPairedColumns = 64;
inline constexpr size_t kMinScreenRows = 100;
inline constexpr size_t kMostScreenValues = size_t{1} << 23;
inline constexpr size_t kMostScreenWork = size_t{1} << 31;

// The rows a fit must count for its candidate to be kept.
inline constexpr uint64_t kMinFitRows = 20;
// Base and new rows that number fewer than this together hold no identity at all: no column can
// hold kMinSampleValues numbers among them, and no fit can count kMinFitRows rows.
inline constexpr size_t kMinIdentityRecords = std::max<size_t>(kMinSampleValues, kMinFitRows);

// The error of a run whose base and new rows number fewer than kMinIdentityRecords together:
// "no stable 2-term identity found for '{metric}': an identity is fitted over at least 20 records,
// and {sides}", `sides` saying how many records each side holds and what gives it more.
std::string too_few_records_message(std::string_view metric, std::string_view sides);

// How the fits run: on `threads` threads (0: base::configured_threads()), the rows decoded
// `stretch_bytes` of numbers at a time (0: 16 MiB), and for a wide file the screening's work. The
// commands take the defaults; the tests vary the threads and the stretches, which must give the
// same candidates, bit for bit, and lower the work to screen by anchors on small files.
struct FitSettings {
  size_t threads = 0;
  size_t stretch_bytes = 0;
  size_t screen_work = 0;  // the screening's row-pairs (0: kMostScreenWork); tests lower it
};

// The columns of `columns` (identity_term_columns) whose pairs are fitted over every row: all of
// them, up to kMaxPairedColumns; of more, those the screening above keeps, in header order.
std::vector<std::pair<size_t, std::string>> paired_term_columns(
    const DriverRows& rows, size_t metric, std::vector<std::pair<size_t, std::string>> columns,
    const FitSettings& fitting = {});

// Every kept candidate (fit_rows >= 20, finite fit) in generation order: pairs of the paired term
// columns in header order (left before right), Multiply before Divide.
std::vector<IdentityCandidate> search_identity_candidates(const DriverRows& rows, size_t metric,
                                                          const FitSettings& fitting = {});

// Stable sort by fit_mape ascending.
void sort_identity_candidates(std::vector<IdentityCandidate>& candidates);

// The first candidate with fit_mape <= 0.15 (inclusive), or none.
std::optional<IdentityCandidate> first_acceptable_identity(const std::vector<IdentityCandidate>& sorted);

// The error of a run that found no acceptable identity: "no stable 2-term identity found for
// '{metric}': " followed by what an identity is (two term columns, each with at least 20 numbers
// in the first 5000 rows, whose row-by-row product or quotient is within 15% of the metric on
// average over at least 20 rows) and what came closest: the best pair with its error and rows,
// or that no pair could be fitted over 20 rows, or that fewer than two columns could be terms
// (naming the one there is).
std::string no_identity_message(const DriverRows& rows, size_t metric,
                                const std::vector<IdentityCandidate>& sorted);

// Sum of the column's numbers over the range, or their mean (0 without numbers).
double aggregate_column(const DriverRows& rows, RowRange range, size_t column, TermAggregation how);

// What the identity makes of one row's terms: a * b, or a / b; none for a quotient whose divisor
// is about 0 (|b| <= 1e-12), a row the modeled total skips.
inline std::optional<double> modeled_value(double a, double b, IdentityOp op) {
  if (op == IdentityOp::Multiply) return a * b;
  if (std::fabs(b) <= base::kNearZero) return std::nullopt;
  return a / b;
}

// Sum over the range of left op right (rows missing a term, or dividing by |b| <= 1e-12,
// skipped); the metric plays no part.
double identity_total(const DriverRows& rows, RowRange range, const IdentityCandidate& identity);

// metric - left op right for one row; none when a cell has no number or a divisor is ~0.
std::optional<double> row_identity_residual(const DriverRows& rows, size_t row, size_t metric,
                                            const IdentityCandidate& identity);

// `row_identity_residual` of every row, for the residual search.
class IdentityResiduals : public ResidualModel {
 public:
  IdentityResiduals(const DriverRows& rows, size_t metric, const IdentityCandidate& identity);
  size_t scratch_blocks() const override { return 3; }
  void fill(size_t begin, size_t end, NumberBlock& out, NumberBlock* scratch) const override;

 private:
  const DriverRows* rows_;
  size_t metric_;
  size_t left_;
  size_t right_;
  IdentityOp op_;
};

// The term of the identity that the split values as a weighted mean (see the top of this file);
// the data is read over every row of both frames that the identity counts, the correlation over
// those whose metric and terms are above 0 (at least 20 of them).
WeightedTerm weighted_term(const DriverRows& rows, size_t metric, const IdentityCandidate& identity);

ChangeSplit split_identity_change(const DriverRows& rows, size_t metric, const IdentityCandidate& identity);

}  // namespace tallowmere::drivers
