#include "factor_cli/analysis/dimension_analysis.h"

#include <algorithm>
#include <array>

#include "base/check.h"
#include "base/label_index.h"
#include "base/sort.h"
#include "factor_cli/analysis/detect.h"
#include "factor_cli/analysis/filters.h"
#include "factor_cli/analysis/segment_values.h"

namespace tallowmere::analysis {

namespace {

// The settings a comparison step analyses with; anything else goes through compute_analysis.
void check_step_settings(const AnalysisSettings& s) {
  TM_CHECK_MSG(s.group_by.size() == 1 && s.metrics.size() == 1 && !s.count_only &&
                   s.agg == options::MetricAggregation::Sum && s.percentiles.empty() &&
                   !s.normalize_text_groups && !s.word_freq && !s.period && !s.exclude_blank_groups &&
                   s.rank_by == s.metrics.front() && s.top_insights == 0 && s.alert_rule.empty() &&
                   !s.alert_top5_share && !s.alert_blank_share,
               "a dimension analysis sums one metric by one column, with filters only");
}

// The columns of the analysis, resolved in the order and with the messages of the analysis core.
struct Columns {
  std::size_t group = 0;
  std::size_t metric = 0;
  std::vector<WhereFilter> filters;
};

Columns resolve_columns(const AnalysisSettings& s, const std::vector<std::string>& header) {
  const std::vector<std::string> group_by =
      analysis_group_columns(s.group_by, s.input, header, s.auto_group_k, s.group_column);
  const std::vector<DetectedMetric> metrics =
      analysis_metric_columns(s.metrics, s.count_only, s.rank_by, s.input, header, group_by);
  Columns c;
  c.filters = parse_where_filters(s.where, header, s.where_column);
  c.group = group_column_index(group_by.front(), header);
  c.metric = metrics.front().index;
  return c;
}

// Per label: its records, and its metric values with their running sum in record order.
struct Tally {
  uint64_t count = 0;
  uint64_t values = 0;
  double sum = -0.0;
};

// Adds every record of the table into its label's tally, in record order: the analysis without
// filters, record list or kept records, which most comparisons are. A loop of its own per code
// width reads the arrays directly, without the general loop's checks and the width's switch per
// record; the sums are added in the same order, so they are the same bits.
template <class Code>
void tally_every_record(const Code* codes, const CodeLabels& labels, const NumberColumn& metric,
                        std::size_t rows, base::LargeVector<Tally>& tallies) {
  const double* values = metric.values();
  const uint64_t* present = metric.present();
  Tally* tally = tallies.data();
  for (std::size_t row = 0; row < rows; ++row) {
    Tally& t = tally[labels.label_of(codes[row])];
    ++t.count;
    if ((present[row / 64] >> (row % 64) & 1) != 0) {
      t.sum += values[row];
      ++t.values;
    }
  }
}

// The rank order of the analysis: metric value descending (0 without values), NaN after every
// number, then label order.
bool segment_ranks_before(const DimensionSegment& a, const DimensionSegment& b) {
  const double va = a.values > 0 ? a.sum : 0.0;
  const double vb = b.values > 0 ? b.sum : 0.0;
  if (auto c = base::compare_float_keys(va, vb, base::SortOrder::Descending); c != 0) return c < 0;
  return a.label < b.label;
}

uint64_t top5_count(const base::LargeVector<DimensionSegment>& segments) {
  std::array<DimensionSegment, 5> top;
  const std::size_t n = std::min(top.size(), segments.size());
  std::partial_sort_copy(segments.begin(), segments.end(), top.begin(), top.begin() + n,
                         segment_ranks_before);
  uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += top[i].count;
  return count;
}

}  // namespace

CodeLabels::CodeLabels(const TextColumn& cells, bool missing_is_blank) {
  SegmentKeyBuilder builder(
      {GroupColumn{.index = 0, .name = {}, .text_label = false, .missing_is_blank = missing_is_blank}},
      false);
  std::vector<std::string> by_code(cells.distinct());
  for (uint32_t code = 0; code < by_code.size(); ++code) {
    const std::string_view cell = cells.text(code);
    by_code[code] = builder.build(std::span<const std::string_view>(&cell, 1));
  }
  const std::vector<uint32_t> order =
      base::order_by_label(by_code.size(), [&](std::size_t i) { return std::string_view(by_code[i]); });
  label_of_code_.resize(by_code.size());
  for (uint32_t code : order) {
    if (labels_.empty() || labels_.back() != by_code[code]) labels_.push_back(std::move(by_code[code]));
    label_of_code_[code] = static_cast<uint32_t>(labels_.size() - 1);
  }
}

DimensionAnalysis analyze_dimension(
    const AnalysisSettings& settings, const TableScan& scan,
    const std::function<const CodeLabels&(std::size_t column, bool missing_is_blank)>& labels) {
  check_step_settings(settings);
  const LoadedTable& table = *scan.table;
  const Columns columns = resolve_columns(settings, table.header());
  const TextColumn& group_cells = kept_text_column(table, columns.group);
  TableFilters filters(table, columns.filters);
  const NumberColumn* metric_cells = table.number_column(columns.metric);
  if (metric_cells == nullptr) throw ColumnNotKept(columns.metric);
  const CodeLabels& code_labels = labels(columns.group, settings.group_by_detected);

  DimensionAnalysis out;
  base::LargeVector<Tally> tallies(code_labels.size());
  auto visit = [&](uint32_t row) {
    if (!filters.pass(row)) return;
    if (scan.kept != nullptr) scan.kept->push_back(row);
    ++out.records;
    Tally& t = tallies[code_labels.label_of(group_cells.code(row))];
    ++t.count;
    if (std::optional<double> v = metric_cells->value(row)) {
      t.sum += *v;
      ++t.values;
    }
  };
  if (scan.rows != nullptr) {
    for (uint32_t row : *scan.rows) visit(row);
  } else if (columns.filters.empty() && scan.kept == nullptr) {
    const inputs::NarrowCodes& codes = group_cells.codes();
    const std::size_t rows = table.rows();
    switch (codes.width()) {
      case 1:
        tally_every_record(codes.data<uint8_t>(), code_labels, *metric_cells, rows, tallies);
        break;
      case 2:
        tally_every_record(codes.data<uint16_t>(), code_labels, *metric_cells, rows, tallies);
        break;
      default:
        tally_every_record(codes.data<uint32_t>(), code_labels, *metric_cells, rows, tallies);
    }
    out.records = rows;
  } else {
    for (std::size_t row = 0; row < table.rows(); ++row) visit(static_cast<uint32_t>(row));
  }

  const uint64_t min_records = std::max<uint64_t>(settings.min_records, 1);
  // Counted first, so that the segments take their own size only: grown as they come, they would
  // take up to three times that while being copied, in every analysis running side by side.
  out.segments.reserve(static_cast<std::size_t>(
      std::count_if(tallies.begin(), tallies.end(), [&](const Tally& t) { return t.count >= min_records; })));
  for (uint32_t id = 0; id < tallies.size(); ++id) {
    const Tally& t = tallies[id];
    if (t.count < min_records) continue;
    out.segments.push_back(
        DimensionSegment{.label = code_labels.label(id), .count = t.count, .values = t.values, .sum = t.sum});
  }
  out.top5_count = top5_count(out.segments);
  return out;
}

}  // namespace tallowmere::analysis
