// The analysis of one metric summed by one grouping column over a loaded table, as arrays indexed
// by the column's labels: what the investigation's comparison steps need of an analysis, without
// its rows, ranking, brief or report.
//
// A loaded table holds each cell of a text column as a code into the column's distinct texts
// (loaded_table.h). `CodeLabels` maps those codes once per column to segment labels (the trimmed
// cell, or "(blank)" without a letter or digit, or for a detected column a missing-value marker),
// numbered in ascending byte order of the label, so that an analysis adds each record into an
// array slot and reads its segments off in label order.
//
// Callers may rely on:
//   - `analyze_dimension` gives the figures `compute_analysis` gives for the same settings and
//     records (analyze_segments.h): the record count, each segment's record count and its metric
//     sum, added in record order from negative zero, with the number of values behind it, and the
//     top-5 record count of its rank order (metric value descending, a segment without values as
//     0, NaN after every number, equal values in label order);
//   - it resolves the columns as that analysis does and fails with the same errors; a column the
//     table did not keep throws `ColumnNotKept`;
//   - it accepts only the settings of a comparison step: one grouping column, one metric that is
//     also the rank metric, summed, with `where` filters and nothing else (a broken invariant
//     otherwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/huge_pages.h"
#include "factor_cli/analysis/analysis_result.h"
#include "factor_cli/analysis/loaded_table.h"

namespace tallowmere::analysis {

// The segment label of every code of one text column, as label numbers in byte order.
class CodeLabels {
 public:
  // `missing_is_blank`: the column was detected (GroupColumn::missing_is_blank).
  CodeLabels(const TextColumn& cells, bool missing_is_blank);

  uint32_t label_of(uint32_t code) const { return label_of_code_[code]; }
  std::string_view label(uint32_t id) const { return labels_[id]; }
  std::size_t size() const { return labels_.size(); }

 private:
  std::vector<uint32_t> label_of_code_;
  std::vector<std::string> labels_;  // ascending byte order, each once
};

// One segment: its label, record count, and the sum of its metric values with their number.
struct DimensionSegment {
  std::string_view label;
  uint64_t count = 0;
  uint64_t values = 0;
  double sum = -0.0;
};

struct DimensionAnalysis {
  uint64_t records = 0;     // records that passed the filters
  uint64_t top5_count = 0;  // records of the first five segments in rank order
  // The segments with at least `min_records` records, in ascending byte order of the label;
  // labels view the `CodeLabels` of the grouping column.
  base::LargeVector<DimensionSegment> segments;
};

// `labels(column, missing_is_blank)` gives the `CodeLabels` of a kept text column at a header
// position, made with that flag (`settings.group_by_detected`), the same object for every call
// with those arguments (the caller keeps them across analyses of one table).
DimensionAnalysis analyze_dimension(
    const AnalysisSettings& settings, const TableScan& scan,
    const std::function<const CodeLabels&(std::size_t column, bool missing_is_blank)>& labels);

}  // namespace tallowmere::analysis
