#include "factor_cli/investigate/comparison.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <unordered_set>

#include "base/check.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/format.h"
#include "base/huge_pages.h"
#include "base/sort.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "factor_cli/analysis/compare.h"
#include "factor_cli/analysis/ranking.h"
#include "factor_cli/investigate/step_analysis.h"

namespace tallowmere::investigate {

namespace {

// The order of segments by a figure: the larger figure first, then the segment in byte order; a
// NaN figure after every number. Labels are unique, so this orders the segments of a comparison
// totally. Movers are ordered by score, the largest segments of a side by its metric value.
bool larger_figure_before(double figure_a, std::string_view a, double figure_b, std::string_view b) {
  if (auto c = base::compare_float_keys(figure_a, figure_b, base::SortOrder::Descending); c != 0)
    return c < 0;
  return a < b;
}

bool mover_before(const SegmentDelta& a, const SegmentDelta& b, options::InvestigateMode mode) {
  return larger_figure_before(mover_score(a, mode), a.segment, mover_score(b, mode), b.segment);
}

// The metric a step over artifacts compares, after checking that both reports hold it.
std::string artifact_metric(const options::InvestigateArgs& settings,
                            const analysis::ReportContents& base_report,
                            const analysis::ReportContents& new_report) {
  std::string metric;
  if (settings.metric) {
    metric = *settings.metric;
  } else {
    std::optional<std::string> base_metric = base_report.primary_metric();
    if (!base_metric) throw base::Error("base artifact missing primary_metric; pass --metric explicitly");
    std::optional<std::string> new_metric = new_report.primary_metric();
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

// The five largest figures of one side as the segments go by, in the order of
// `larger_figure_before`: the positions of their segments, largest first.
class FiveLargest {
 public:
  void offer(double figure, std::string_view label, size_t position) {
    // Most segments are offered once five are kept, and come after all of them: one comparison
    // with the fifth turns them away.
    if (kept_.size() == 5 && !larger_figure_before(figure, label, kept_.back().figure, kept_.back().label))
      return;
    auto at = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) {
      return larger_figure_before(figure, label, k.figure, k.label);
    });
    if (at - kept_.begin() >= 5) return;
    kept_.insert(at, Kept{figure, label, position});
    if (kept_.size() > 5) kept_.pop_back();
  }

  template <class Visit>
  void for_each_position(Visit visit) const {
    for (const Kept& k : kept_) visit(k.position);
  }

 private:
  struct Kept {
    double figure;
    std::string_view label;
    size_t position;
  };
  std::vector<Kept> kept_;
};

}  // namespace

SegmentTotals total_segments(size_t n, const std::function<SegmentDelta(size_t)>& row_at,
                             const std::function<std::string_view(size_t)>& label_at) {
  SegmentTotals t;
  for (size_t k = 0; k < n; ++k) {
    const SegmentDelta& row = row_at(k);
    t.base_metric += value_or_nothing(row.base_primary_metric_value);
    t.new_metric += value_or_nothing(row.new_primary_metric_value);
    t.positive_base_metric += positive_part(value_or_nothing(row.base_primary_metric_value));
    t.positive_new_metric += positive_part(value_or_nothing(row.new_primary_metric_value));
  }
  // `share > top` is false for a NaN share, which is thereby skipped. Each side's five largest
  // values are kept in order as the segments go by: a side's top-5 share is taken over its own
  // largest segments, as its top-1 share is.
  FiveLargest largest_base, largest_new;
  for (size_t k = 0; k < n; ++k) {
    const SegmentDelta& row = row_at(k);
    const double base_share = metric_share_pct(row.base_primary_metric_value, t.positive_base_metric);
    const double new_share = metric_share_pct(row.new_primary_metric_value, t.positive_new_metric);
    if (base_share > t.top1_base_share_pct) t.top1_base_share_pct = base_share;
    if (new_share > t.top1_new_share_pct) t.top1_new_share_pct = new_share;
    largest_base.offer(row.base_primary_metric_value, label_at(k), k);
    largest_new.offer(row.new_primary_metric_value, label_at(k), k);
  }
  largest_new.for_each_position([&](size_t k) {
    SegmentDelta& row = t.largest.emplace_back(row_at(k));
    row.segment = label_at(k);
    t.top5_new_share_pct += metric_share_pct(row.new_primary_metric_value, t.positive_new_metric);
  });
  largest_base.for_each_position([&](size_t k) {
    t.top5_base_share_pct += metric_share_pct(row_at(k).base_primary_metric_value, t.positive_base_metric);
  });
  return t;
}

namespace {

// A side's top-5 record share: the records of its own five largest segments by record count over
// its records, as its top-1 record share is the largest segment's.
double top5_record_share(const StepSide& side) {
  std::vector<uint64_t> counts;
  counts.reserve(side.groups.size());
  for (const analysis::LabeledGroup& g : side.groups) counts.push_back(g.stats.count);
  return analysis::top5_share_pct(static_cast<double>(analysis::top5_record_count(std::move(counts))),
                                  side.summary.records);
}

// One segment of a comparison: its place in each side's groups (`kAbsent` for a side without it)
// and its score as a mover, as its place in descending order (base::descending_float_rank). Kept
// small: comparisons of many segments run side by side, and then hold little more than their
// sides.
struct JoinedSegment {
  static constexpr uint32_t kAbsent = UINT32_MAX;
  uint64_t rank = 0;
  uint32_t base = kAbsent;
  uint32_t new_ = kAbsent;
};

// The segments of both sides, ordered as movers, with the totals taken over all of them and the
// first `keep` of them as rows. Only the rows the comparison keeps are built with their labels.
void order_and_cut(const StepSide& base_side, const StepSide& new_side, options::InvestigateMode mode,
                   uint64_t keep, DimensionComparison& c) {
  static const analysis::ReportGroupStats kNone{};
  const auto& base_groups = base_side.groups;
  const auto& new_groups = new_side.groups;
  auto label_of = [&](const JoinedSegment& s) {
    return s.base != JoinedSegment::kAbsent ? base_groups[s.base].label : new_groups[s.new_].label;
  };
  // The segment's row, its `segment` left empty.
  auto row_of = [&](const JoinedSegment& s) {
    SegmentDelta r;
    analysis::fill_segment_delta(r, s.base != JoinedSegment::kAbsent ? base_groups[s.base].stats : kNone,
                                 s.new_ != JoinedSegment::kAbsent ? new_groups[s.new_].stats : kNone);
    return r;
  };
  base::LargeVector<JoinedSegment> order;
  order.reserve(base_groups.size() + new_groups.size());
  uint32_t b = 0, n = 0;
  analysis::for_each_joined_group(base_groups, new_groups,
                                  [&](std::string_view label, const auto&, const auto&) {
                                    // Each side holds its labels once, in the order the labels come.
                                    JoinedSegment s;
                                    if (b < base_groups.size() && base_groups[b].label == label) s.base = b++;
                                    if (n < new_groups.size() && new_groups[n].label == label) s.new_ = n++;
                                    s.rank = base::descending_float_rank(mover_score(row_of(s), mode));
                                    order.push_back(s);
                                  });
  // The order of larger_figure_before, without reading labels from all over memory: scores
  // compare as their ranks, and two segments of equal scores that one side both holds compare as
  // their places there, since a side holds its labels in order. Only segments of equal scores
  // from different sides read their labels. Labels are unique, so the order is total and needs
  // no stable sort.
  std::sort(order.begin(), order.end(), [&](const JoinedSegment& x, const JoinedSegment& y) {
    if (x.rank != y.rank) return x.rank < y.rank;
    if (x.base != JoinedSegment::kAbsent && y.base != JoinedSegment::kAbsent) return x.base < y.base;
    if (x.new_ != JoinedSegment::kAbsent && y.new_ != JoinedSegment::kAbsent) return x.new_ < y.new_;
    return label_of(x) < label_of(y);
  });
  c.segment_count = order.size();
  c.totals = total_segments(
      order.size(), [&](size_t k) { return row_of(order[k]); }, [&](size_t k) { return label_of(order[k]); });
  for (size_t k = 0; k < order.size() && k < keep; ++k) {
    SegmentDelta& row = c.movers.emplace_back(row_of(order[k]));
    row.segment = label_of(order[k]);
  }
}

// The comparison of two sides that measure `metric`.
DimensionComparison compare_sides(const options::InvestigateArgs& settings, const std::string& dimension,
                                  const Scope& scope, options::InvestigateMode mode, std::string metric,
                                  const StepSide& base_side, const StepSide& new_side) {
  DimensionComparison c;
  c.depth = scope.size();
  c.dimension = dimension;
  c.scope = scope;
  c.primary_metric = std::move(metric);
  c.base_records = base_side.summary.records;
  c.new_records = new_side.summary.records;
  c.top5_concentration_base_pct = top5_record_share(base_side);
  c.top5_concentration_new_pct = top5_record_share(new_side);
  c.top5_concentration_delta_pp = c.top5_concentration_new_pct - c.top5_concentration_base_pct;
  c.top1_concentration_base_pct = top1_share(base_side);
  c.top1_concentration_new_pct = top1_share(new_side);
  c.top1_concentration_delta_pp = c.top1_concentration_new_pct - c.top1_concentration_base_pct;
  order_and_cut(base_side, new_side, mode, kept_mover_count(settings), c);
  return c;
}

// One comparison on the calling thread: the base side, then the new side.
DimensionComparison compare_in_order(const options::InvestigateArgs& settings, const ComparisonInputs& inputs,
                                     const std::string& dimension, const Scope& scope,
                                     options::InvestigateMode mode) {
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
  DimensionComparison c =
      compare_sides(settings, dimension, scope, mode, std::move(metric), base_side, new_side);
  if (!inputs.is_csv) {
    // An artifact's segments are those of its own analysis, whatever the step is asked to group by.
    c.grouped_dimensions = std::max<size_t>(
        {1, inputs.base_artifact->group_by_names().size(), inputs.new_artifact->group_by_names().size()});
  }
  return c;
}

// The order in which a batch's requests start: the first request of each scope, then the others.
// The requests of one scope follow each other (the candidate dimensions of one drilled mover), and
// the side analysis keeps the records of a scope it has analysed: the later requests of a scope
// then read those instead of their parent scope's. Only the timing depends on this order.
std::vector<size_t> start_order(std::span<const ComparisonRequest> requests) {
  std::vector<size_t> first, rest;
  for (size_t i = 0; i < requests.size(); ++i)
    (i > 0 && requests[i].scope == requests[i - 1].scope ? rest : first).push_back(i);
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// A batch of comparisons of CSV datasets, their side analyses side by side. Each comparison is
// completed by the thread that finishes its second side, which then frees both sides; a side
// whose request comes after one known to have failed is not analysed, since the batch ends there.
class SideBySide {
 public:
  SideBySide(const options::InvestigateArgs& settings, const ComparisonInputs& inputs,
             std::span<const ComparisonRequest> requests, options::InvestigateMode mode)
      : settings_(settings), inputs_(inputs), requests_(requests), mode_(mode), slots_(requests.size()) {}

  ComparisonBatch run() {
    const std::vector<size_t> order = start_order(requests_);
    const size_t sides = 2 * order.size();
    base::for_each_chunk(sides, 1, inputs_.threads,
                         [&](size_t k, size_t) { analyze_side(order[k / 2], k % 2); });
    ComparisonBatch batch;
    for (Slot& slot : slots_) {
      if (slot.error) {
        batch.error = slot.error;
        break;
      }
      TM_CHECK_MSG(slot.comparison, "every request before the first failure is compared");
      batch.done.push_back(std::move(*slot.comparison));
    }
    return batch;
  }

 private:
  struct Slot {
    std::array<StepSide, 2> sides;  // base, new
    std::array<std::exception_ptr, 2> errors;
    std::atomic<int> pending = 2;
    std::optional<DimensionComparison> comparison;
    std::exception_ptr error;
  };

  void analyze_side(size_t request, size_t side) {
    if (request > first_failed_.load()) return;
    const ComparisonRequest& r = requests_[request];
    Slot& slot = slots_[request];
    try {
      slot.sides[side] =
          inputs_.analyze(side == 0 ? inputs_.base : inputs_.new_, r.dimension, *settings_.metric, r.scope);
    } catch (...) {
      slot.errors[side] = std::current_exception();
    }
    if (slot.pending.fetch_sub(1) == 1) finish(request, slot);
  }

  void finish(size_t request, Slot& slot) {
    // The base side's failure hides the new side's, as when the base side is analysed first.
    slot.error = slot.errors[0] ? slot.errors[0] : slot.errors[1];
    if (!slot.error) {
      const ComparisonRequest& r = requests_[request];
      try {
        slot.comparison = compare_sides(settings_, r.dimension, r.scope, mode_, *settings_.metric,
                                        slot.sides[0], slot.sides[1]);
      } catch (...) {
        slot.error = std::current_exception();
      }
    }
    slot.sides = {};
    if (!slot.error) return;
    for (size_t seen = first_failed_.load(); request < seen;) {
      if (first_failed_.compare_exchange_weak(seen, request)) break;
    }
  }

  const options::InvestigateArgs& settings_;
  const ComparisonInputs& inputs_;
  const std::span<const ComparisonRequest> requests_;
  const options::InvestigateMode mode_;
  std::vector<Slot> slots_;
  std::atomic<size_t> first_failed_ = SIZE_MAX;
};

}  // namespace

uint64_t kept_mover_count(const options::InvestigateArgs& settings) {
  return std::max<uint64_t>({settings.top_movers, settings.max_branches, 1});
}

DimensionComparison& ComparisonBatch::at(size_t i) {
  if (i < done.size()) return done[i];
  TM_CHECK_MSG(error, "a batch holds every request before its first failure");
  std::rethrow_exception(error);
}

ComparisonBatch compare_batch(const options::InvestigateArgs& settings, const ComparisonInputs& inputs,
                              std::span<const ComparisonRequest> requests, options::InvestigateMode mode) {
  // Without a metric every request fails alike: the first one's error is the batch's.
  if (inputs.is_csv && inputs.threads > 1 && settings.metric && !requests.empty())
    return SideBySide(settings, inputs, requests, mode).run();
  ComparisonBatch batch;
  for (const ComparisonRequest& r : requests) {
    try {
      batch.done.push_back(compare_in_order(settings, inputs, r.dimension, r.scope, mode));
    } catch (...) {
      batch.error = std::current_exception();
      break;
    }
  }
  return batch;
}

DimensionComparison compare_by_dimension(const options::InvestigateArgs& settings,
                                         const ComparisonInputs& inputs, const std::string& dimension,
                                         const Scope& scope, options::InvestigateMode mode) {
  if (!inputs.is_csv || inputs.threads <= 1)
    return compare_in_order(settings, inputs, dimension, scope, mode);
  const ComparisonRequest request{dimension, scope};
  return std::move(compare_batch(settings, inputs, std::span(&request, 1), mode).at(0));
}

bool is_named_segment(std::string_view segment) {
  return !base::trim(segment).empty() && segment != "(unknown)" && segment != "(blank)";
}

DrillTest first_failed_drill_test(const SegmentDelta& mover, options::InvestigateMode mode,
                                  double min_contribution, uint64_t min_slice_rows, double min_delta_abs) {
  if (!is_named_segment(mover.segment)) return DrillTest::Unnamed;
  if (std::max(mover.base_records, mover.new_records) < min_slice_rows) return DrillTest::SliceRows;
  // "Not at least", so that a NaN score or change fails its test.
  if (!(mover_score(mover, mode) >= min_contribution)) return DrillTest::Contribution;
  if (mode != options::InvestigateMode::ConcentrationDrivers &&
      !(min_delta_abs <= std::fabs(mover.delta_primary_metric_value) + kScoreEpsilon)) {
    return DrillTest::DeltaAbs;
  }
  return DrillTest::Passed;
}

bool is_drillable_mover(const SegmentDelta& mover, options::InvestigateMode mode, double min_contribution,
                        uint64_t min_slice_rows, double min_delta_abs) {
  return first_failed_drill_test(mover, mode, min_contribution, min_slice_rows, min_delta_abs) ==
         DrillTest::Passed;
}

std::optional<DrillHoldReason> undrillable_reason(const SegmentDelta& mover, options::InvestigateMode mode,
                                                  const options::InvestigateArgs& settings) {
  switch (first_failed_drill_test(mover, mode, settings.min_contribution, settings.min_slice_rows,
                                  settings.min_delta_abs)) {
    case DrillTest::Passed:
      return std::nullopt;
    case DrillTest::Unnamed:
      return DrillHoldReason{DrillHold::NotNamed, "not a named segment"};
    case DrillTest::SliceRows:
      return DrillHoldReason{
          DrillHold::MinSliceRows,
          base::fmt("too few rows for --min-slice-rows {} ({} at most on one side)", settings.min_slice_rows,
                    std::max(mover.base_records, mover.new_records))};
    case DrillTest::Contribution:
      return DrillHoldReason{DrillHold::MinContribution,
                             base::fmt("its score is below --min-contribution {}",
                                       base::format_number(settings.min_contribution, 2))};
    case DrillTest::DeltaAbs:
      return DrillHoldReason{DrillHold::MinDeltaAbs,
                             base::fmt("its change is below --min-delta-abs {}",
                                       base::format_number(settings.min_delta_abs, 2))};
  }
  return std::nullopt;
}

DrillHoldReason worded_hold(DrillHold hold, const options::InvestigateArgs& settings) {
  switch (hold) {
    case DrillHold::MaxDepth:
      return {hold, base::fmt("--max-depth {} reached", settings.max_depth)};
    case DrillHold::MaxBranches:
      // --max-branches 0 drills one mover, as 1 does.
      return {hold, base::fmt("--max-branches {} reached", std::max<size_t>(settings.max_branches, 1))};
    case DrillHold::NoDimension:
      return {hold, "no dimension left to drill"};
    case DrillHold::Composite:
      return {hold, "a group of several dimensions: one dimension per step"};
    case DrillHold::JsonArtifacts:
      return {hold, "drill-down requires CSV datasets"};
    default:
      break;
  }
  TM_CHECK_MSG(false, "a hold worded without the figures of its mover or its drill");
  return {hold, ""};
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

double first_mover_score(const DimensionComparison& comparison, options::InvestigateMode mode) {
  return comparison.movers.empty() ? 0.0 : mover_score(comparison.movers.front(), mode);
}

double first_mover_abs_delta(const DimensionComparison& comparison) {
  return comparison.movers.empty() ? 0.0 : std::fabs(comparison.movers.front().delta_primary_metric_value);
}

bool absolute_delta_test_applies(const options::InvestigateArgs& settings, options::InvestigateMode mode) {
  return mode != options::InvestigateMode::ConcentrationDrivers && settings.min_delta_abs > 0;
}

StepThreshold check_step_thresholds(const options::InvestigateArgs& settings, options::InvestigateMode mode,
                                    const DimensionComparison& step, std::optional<double> parent_score) {
  if (absolute_delta_test_applies(settings, mode) &&
      settings.min_delta_abs > first_mover_abs_delta(step) + kScoreEpsilon) {
    return StepThreshold::AbsoluteDelta;
  }
  if (settings.min_score_improvement > 0 && parent_score &&
      *parent_score + settings.min_score_improvement > first_mover_score(step, mode) + kScoreEpsilon) {
    return StepThreshold::ScoreImprovement;
  }
  return StepThreshold::Met;
}

DrillHoldReason missed_drill_hold(StepThreshold missed, DrillChoice choice, std::string_view dimension,
                                  const options::InvestigateArgs& settings) {
  const std::string judged = choice == DrillChoice::BestChild
                                 ? base::fmt("its best child comparison (by {})", dimension)
                                 : base::fmt("the planned comparison (by {})", dimension);
  switch (missed) {
    case StepThreshold::Split:
      if (choice == DrillChoice::BestChild)
        return {DrillHold::NoDimension, "each drill dimension holds one value within it"};
      return {DrillHold::NoDimension, base::fmt("{} holds one value within its scope", judged)};
    case StepThreshold::AbsoluteDelta:
      return {DrillHold::MinDeltaAbs, base::fmt("{} is below --min-delta-abs {}", judged,
                                                base::format_number(settings.min_delta_abs, 2))};
    case StepThreshold::ScoreImprovement:
      return {DrillHold::MinScoreImprovement,
              base::fmt("{} is below --min-score-improvement {}", judged,
                        base::format_number(settings.min_score_improvement, 2))};
    case StepThreshold::Met:
      break;
  }
  TM_CHECK_MSG(false, "a drill that met every threshold worded as a hold");
  return {};
}

std::optional<NotDrilledMover> lead_hold(const std::vector<DimensionComparison>& steps,
                                         const LeadDrill& drill, LeadHoldOrder order,
                                         options::InvestigateMode mode,
                                         const options::InvestigateArgs& settings) {
  const DimensionComparison& step = steps.at(drill.step);
  if (step.movers.empty()) return std::nullopt;
  const SegmentDelta& mover = step.movers.front();
  const std::optional<DrillHoldReason> own = undrillable_reason(mover, mode, settings);
  std::optional<DrillHoldReason> why;
  if (drill.depth_reached) {
    why = own;
    if (!why && order == LeadHoldOrder::Search) why = worded_hold(DrillHold::MaxDepth, settings);
  } else {
    std::optional<DrillHoldReason> step_held;
    if (!drill.csv_inputs) {
      step_held = worded_hold(DrillHold::JsonArtifacts, settings);
    } else if (!drill.dimension_left) {
      step_held = worded_hold(DrillHold::NoDimension, settings);
    }
    if (order == LeadHoldOrder::Planner && own) {
      why = own;
    } else if (step_held) {
      why = std::move(step_held);
    } else if (own) {
      why = own;
    } else if (groups_several_dimensions(step)) {
      why = worded_hold(DrillHold::Composite, settings);
    } else {
      why = drill.missed;
    }
  }
  if (!why) return std::nullopt;
  return NotDrilledMover{drill.step, mover.segment, std::move(why->reason), why->hold};
}

std::vector<DimensionTopMover> collect_dimension_top_movers(const options::InvestigateArgs& settings,
                                                            const ComparisonInputs& inputs,
                                                            options::InvestigateMode mode,
                                                            const std::vector<std::string>& dimensions,
                                                            size_t limit) {
  std::vector<ComparisonRequest> requests;
  std::unordered_set<std::string> seen;
  for (const std::string& dimension : dimensions) {
    if (seen.insert(base::ascii_lower(dimension)).second) requests.push_back({dimension, Scope{}});
  }
  ComparisonBatch batch = compare_batch(settings, inputs, requests, mode);
  std::vector<DimensionTopMover> out;
  for (size_t i = 0; i < requests.size(); ++i) {
    const DimensionComparison& c = batch.at(i);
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
