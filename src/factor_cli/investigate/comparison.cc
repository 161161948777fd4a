#include "factor_cli/investigate/comparison.h"

#include <algorithm>
#include <unordered_set>

#include "base/error.h"
#include "base/fmt.h"
#include "base/sort.h"
#include "base/utf8.h"
#include "factor_cli/analysis/compare.h"
#include "factor_cli/investigate/step_analysis.h"

namespace tallowmere::investigate {

namespace {

using nlohmann::json;

// Score descending, then segment ascending in byte order; a NaN score after every number.
bool mover_before(const SegmentDelta& a, const SegmentDelta& b, options::InvestigateMode mode) {
  if (auto c =
          base::compare_float_keys(mover_score(a, mode), mover_score(b, mode), base::SortOrder::Descending);
      c != 0) {
    return c < 0;
  }
  return a.segment < b.segment;
}

std::optional<std::string> string_member(const json& report, const char* key) {
  if (!report.is_object()) return std::nullopt;
  auto it = report.find(key);
  if (it == report.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The metric a step over artifacts compares, after checking that both reports hold it.
std::string artifact_metric(const options::InvestigateWorkflowArgs& settings, const json& base_report,
                            const json& new_report) {
  std::string metric;
  if (settings.metric) {
    metric = *settings.metric;
  } else {
    std::optional<std::string> base_metric = string_member(base_report, "primary_metric");
    if (!base_metric) throw base::Error("base artifact missing primary_metric; pass --metric explicitly");
    std::optional<std::string> new_metric = string_member(new_report, "primary_metric");
    if (!new_metric) throw base::Error("new artifact missing primary_metric; pass --metric explicitly");
    if (*base_metric != *new_metric) {
      throw base::Error(
          base::fmt("base/new artifacts have different primary_metric values ('{}' vs '{}'); pass --metric "
                    "that exists in both "
                    "artifacts",
                    *base_metric, *new_metric));
    }
    metric = std::move(*base_metric);
  }
  investigate::ensure_report_has_metric(base_report, metric, "base");
  investigate::ensure_report_has_metric(new_report, metric, "new");
  return metric;
}

double top1_share(const StepSide& side) {
  double top = 0.0;
  for (const analysis::LabeledGroup& g : side.groups) top = std::max(top, g.stats.count_share_pct);
  return top;
}

// New metric value descending, then segment ascending in byte order; a NaN value after every
// number. Labels are unique, so this orders the segments of a comparison totally.
bool larger_new_value(const SegmentDelta& a, const SegmentDelta& b) {
  if (auto c = base::compare_float_keys(a.new_primary_metric_value, b.new_primary_metric_value,
                                        base::SortOrder::Descending);
      c != 0) {
    return c < 0;
  }
  return a.segment < b.segment;
}

}  // namespace

SegmentTotals total_segments(std::span<const SegmentDelta> rows) {
  SegmentTotals t;
  for (const SegmentDelta& row : rows) {
    t.base_metric += row.base_primary_metric_value;
    t.new_metric += row.new_primary_metric_value;
    t.positive_base_metric += positive_part(row.base_primary_metric_value);
    t.positive_new_metric += positive_part(row.new_primary_metric_value);
  }
  // `share > top` is false for a NaN share, which is thereby skipped.
  for (const SegmentDelta& row : rows) {
    const double base_share = metric_share_pct(row.base_primary_metric_value, t.positive_base_metric);
    const double new_share = metric_share_pct(row.new_primary_metric_value, t.positive_new_metric);
    if (base_share > t.top1_base_share_pct) t.top1_base_share_pct = base_share;
    if (new_share > t.top1_new_share_pct) t.top1_new_share_pct = new_share;
  }
  t.largest.resize(std::min<size_t>(5, rows.size()));
  std::partial_sort_copy(rows.begin(), rows.end(), t.largest.begin(), t.largest.end(), larger_new_value);
  for (const SegmentDelta& row : t.largest) {
    t.top5_base_share_pct += metric_share_pct(row.base_primary_metric_value, t.positive_base_metric);
    t.top5_new_share_pct += metric_share_pct(row.new_primary_metric_value, t.positive_new_metric);
  }
  return t;
}

uint64_t kept_mover_count(const options::InvestigateWorkflowArgs& settings) {
  return std::max<uint64_t>({settings.top_movers, settings.max_branches, 1});
}

DimensionComparison compare_by_dimension(const options::InvestigateWorkflowArgs& settings,
                                         const ComparisonInputs& inputs, const std::string& dimension,
                                         const Scope& scope, options::InvestigateMode mode) {
  const uint64_t keep = kept_mover_count(settings);
  std::string metric;
  StepSide base_side, new_side;
  if (inputs.is_csv) {
    if (!settings.metric) throw base::Error("--metric is required when --base/--new point to CSV datasets");
    metric = *settings.metric;
    base_side = inputs.analyze(inputs.base, dimension, metric, scope);
    new_side = inputs.analyze(inputs.new_, dimension, metric, scope);
  } else {
    if (!inputs.base_artifact) throw base::Error("missing base artifact payload");
    if (!inputs.new_artifact) throw base::Error("missing new artifact payload");
    metric = artifact_metric(settings, *inputs.base_artifact, *inputs.new_artifact);
    base_side = read_step_side(*inputs.base_artifact, metric);
    new_side = read_step_side(*inputs.new_artifact, metric);
  }

  DimensionComparison c;
  c.depth = scope.size();
  c.dimension = dimension;
  c.scope = scope;
  c.primary_metric = metric;
  c.base_records = base_side.summary.records;
  c.new_records = new_side.summary.records;
  c.top5_concentration_base_pct = base_side.summary.top5_share_pct();
  c.top5_concentration_new_pct = new_side.summary.top5_share_pct();
  c.top5_concentration_delta_pp = c.top5_concentration_new_pct - c.top5_concentration_base_pct;
  c.top1_concentration_base_pct = top1_share(base_side);
  c.top1_concentration_new_pct = top1_share(new_side);
  c.top1_concentration_delta_pp = c.top1_concentration_new_pct - c.top1_concentration_base_pct;
  c.movers = analysis::join_ordered_groups(base_side.groups, new_side.groups);
  c.segment_count = c.movers.size();
  std::stable_sort(c.movers.begin(), c.movers.end(),
                   [mode](const SegmentDelta& a, const SegmentDelta& b) { return mover_before(a, b, mode); });
  c.totals = total_segments(c.movers);
  if (c.movers.size() > keep) c.movers.resize(static_cast<size_t>(keep));
  return c;
}

bool is_named_segment(const std::string& segment) {
  return !base::trim(segment).empty() && segment != "(unknown)" && segment != "(blank)";
}

bool passes_drill_slice_tests(const SegmentDelta& mover, options::InvestigateMode mode,
                              double min_contribution, uint64_t min_slice_rows) {
  return is_named_segment(mover.segment) &&
         std::max(mover.base_records, mover.new_records) >= min_slice_rows &&
         mover_score(mover, mode) >= min_contribution;
}

bool is_drillable_mover(const SegmentDelta& mover, options::InvestigateMode mode, double min_contribution,
                        uint64_t min_slice_rows, double min_delta_abs) {
  if (!passes_drill_slice_tests(mover, mode, min_contribution, min_slice_rows)) return false;
  if (mode == options::InvestigateMode::ConcentrationDrivers) return true;
  return min_delta_abs <= std::fabs(mover.delta_primary_metric_value) + kScoreEpsilon;
}

std::vector<const SegmentDelta*> select_drill_movers(const std::vector<SegmentDelta>& movers,
                                                     options::InvestigateMode mode, uint64_t min_slice_rows,
                                                     uint64_t max_branches, double min_contribution,
                                                     double min_delta_abs) {
  std::vector<const SegmentDelta*> out;
  for (const SegmentDelta& m : movers) {
    if (is_drillable_mover(m, mode, min_contribution, min_slice_rows, min_delta_abs)) out.push_back(&m);
  }
  std::stable_sort(out.begin(), out.end(), [mode](const SegmentDelta* a, const SegmentDelta* b) {
    return mover_before(*a, *b, mode);
  });
  const uint64_t limit = std::max<uint64_t>(max_branches, 1);
  if (out.size() > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

std::vector<DimensionTopMover> collect_dimension_top_movers(const options::InvestigateWorkflowArgs& settings,
                                                            const ComparisonInputs& inputs,
                                                            options::InvestigateMode mode,
                                                            const std::vector<std::string>& dimensions,
                                                            size_t limit) {
  std::vector<DimensionTopMover> out;
  std::unordered_set<std::string> seen;
  for (const std::string& dimension : dimensions) {
    if (!seen.insert(base::ascii_lower(dimension)).second) continue;
    DimensionComparison c = compare_by_dimension(settings, inputs, dimension, Scope{}, mode);
    auto it = std::find_if(c.movers.begin(), c.movers.end(),
                           [](const SegmentDelta& m) { return is_named_segment(m.segment); });
    if (it == c.movers.end()) continue;
    out.push_back(DimensionTopMover{c.dimension, it->segment, c.primary_metric,
                                    it->delta_primary_metric_value, it->delta_share_pp,
                                    mover_score(*it, mode)});
  }
  std::stable_sort(out.begin(), out.end(), [](const DimensionTopMover& a, const DimensionTopMover& b) {
    if (auto c = base::compare_float_keys(a.score, b.score, base::SortOrder::Descending); c != 0)
      return c < 0;
    if (a.dimension != b.dimension) return a.dimension < b.dimension;
    return a.segment < b.segment;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace tallowmere::investigate
