// Choosing grouping and metric columns from the head of a dataset, and locating named columns.
//
// When the user names no grouping columns, `detect_group_columns` picks up to k categorical
// columns from the first 2000 data records; when the user names no metrics (and the run is not
// count-only), `detect_metric_columns` picks up to three numeric columns from the first 1500.
// Both open the file themselves with the dataset reader settings and read nothing past the head.
//
// Callers may rely on:
//   - a grouping candidate has 2 to 60 distinct non-numeric values, non-empty cells in more than
//     20% of the records scanned, a name that is not identifier-like, is not a key (one record per
//     value: inputs::holds_one_record_per_value) and is not the run's date column; candidates
//     come fewest distinct values first, and among equal counts in header order (first
//     occurrence of a name);
//   - a metric candidate is not a grouping column, not named "date" (any ASCII case), not an
//     identifier (by name, or whole numbers running 1..n over the records scanned:
//     inputs::is_identifier_column), not a calendar part (a name such as year, month or
//     fiscal_year over whole numbers: inputs::holds_calendar_parts), and at least 80% of its
//     non-empty cells read as numbers after removing "," and "$"; candidates come most non-empty
//     cells first, ties in header order, distinct names;
//   - both count a missing-value marker ("NA", "NULL", ...: inputs::is_missing_marker) as an
//     empty cell;
//   - a read failure in the scanned head is the CSV reader's own error, unchanged;
//   - `detect_metric_columns` fails with "no numeric metric columns auto-detected; pass --metrics
//     explicitly" when records were scanned and nothing qualified; a file without data records
//     gives an empty list from both detections.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "factor_cli/inputs/columns.h"
#include "factor_cli/options/value_sets.h"

namespace tallowmere::analysis {

// Whether an analysis with these options detects a column, and so reads the head of its dataset
// before its full pass.
inline bool detects_columns(const std::vector<std::string>& group_by, const std::vector<std::string>& metrics,
                            bool count_only) {
  return group_by.empty() || (!count_only && metrics.empty());
}

// A detected metric: its name and its position in the header record.
struct DetectedMetric {
  std::string name;
  std::size_t index = 0;
  bool operator==(const DetectedMetric&) const = default;
};

// `date_column`, when given, is the run's date column as requested (resolved as a period's date
// column is: exactly, else ignoring ASCII case), which is never also a detected group.
std::vector<std::string> detect_group_columns(const std::string& path, const std::vector<std::string>& header,
                                              std::size_t k,
                                              const std::optional<std::string>& date_column = std::nullopt);

std::vector<DetectedMetric> detect_metric_columns(const std::string& path,
                                                  const std::vector<std::string>& header,
                                                  const std::vector<std::string>& group_columns);

// The counting halves of the two detections, fed record by record (exposed for tests).
class GroupColumnScan {
 public:
  explicit GroupColumnScan(const std::vector<std::string>& header);
  void add(std::span<const std::string_view> record);
  // `excluded`: a column name never chosen (the date column).
  std::vector<std::string> choose(std::size_t k,
                                  std::optional<std::string_view> excluded = std::nullopt) const;
  // The columns that would group but hold one record per value (keys), in header order.
  std::vector<std::string> keys(std::optional<std::string_view> excluded = std::nullopt) const;

 private:
  struct Column {
    std::string name;
    std::size_t non_empty = 0;
    std::vector<std::string> values;  // distinct non-numeric values, at most 61 kept

    // Whether its values, fill and name (no identifier) make a grouping, of `records` scanned.
    bool groups(std::size_t records) const;
    // Whether it holds one record per value (inputs::holds_one_record_per_value): a key.
    bool key() const;
  };
  std::vector<Column> columns_;         // one per distinct header name, in first-seen order
  std::vector<std::size_t> column_of_;  // header position -> entry of columns_
  std::size_t records_ = 0;
};

class MetricColumnScan {
 public:
  explicit MetricColumnScan(const std::vector<std::string>& header);
  void add(std::span<const std::string_view> record);
  std::vector<DetectedMetric> choose(const std::vector<std::string>& group_columns) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::size_t> non_empty_;
  std::vector<std::size_t> numeric_;
  std::vector<std::size_t> whole_;  // of the numeric cells, those holding whole numbers
  std::vector<inputs::RecordNumbering> numbering_;
  std::size_t records_ = 0;
};

// The position of the first header field equal to the metric name byte for byte; fails with
// "metric column '{}' not found".
std::size_t metric_column_index(std::string_view metric, const std::vector<std::string>& header);

// The `--metrics` names with their positions, each name once, where it is first given; every
// name is checked by metric_column_index. A name given twice would otherwise add each value of
// its column to a segment twice, doubling its sum.
std::vector<DetectedMetric> requested_metric_columns(std::span<const std::string> names,
                                                     const std::vector<std::string>& header);

// The `--percentiles` list with each percentile once, where it is first given, as the metrics
// are taken: a percentile given twice would otherwise show its column twice in the brief, the
// report's "metrics" and "percentiles", and the table.
std::vector<options::Percentile> requested_percentiles(std::span<const options::Percentile> percentiles);

// The grouping columns of an analysis (analyze and analyze-validate alike): the `group_by`
// entries resolved in the header, an entry the header lacks named by `role` in the message, or
// with none the detected columns, never the period's `date_column`; fails with "no grouping
// columns selected or detected" when that leaves none.
std::vector<std::string> analysis_group_columns(const std::vector<std::string>& group_by,
                                                const std::string& path,
                                                const std::vector<std::string>& header, std::size_t k,
                                                std::string_view role,
                                                const std::optional<std::string>& date_column = std::nullopt);

// The metric columns of an analysis: none when counting only, else the `metrics` names
// (requested_metric_columns) or with none the detected columns. A rank metric must then be
// "count" when counting only and one of the metrics otherwise; each failure has its own message.
std::vector<DetectedMetric> analysis_metric_columns(const std::vector<std::string>& metrics, bool count_only,
                                                    const std::optional<std::string>& rank_by,
                                                    const std::string& path,
                                                    const std::vector<std::string>& header,
                                                    const std::vector<std::string>& group_columns);

// The position of the first header field equal to the name byte for byte (the name comes from
// the header, so it is always found).
std::size_t group_column_index(std::string_view name, const std::vector<std::string>& header);

}  // namespace tallowmere::analysis
