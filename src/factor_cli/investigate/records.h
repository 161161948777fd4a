// The records of one investigation: executed comparisons, the strongest change of every
// dimension, planner decisions, coverage rows and the branch graph, and the mode's view of a mover.
//
// Callers may rely on:
//   - the mode delta of a mover is its `delta_share_pp` under concentration_drivers and its
//     `delta_primary_metric_value` under every other mode; its score is the absolute mode delta;
//   - `kScoreEpsilon` (the double-precision machine epsilon) is the one tolerance with which
//     scores and deltas are compared anywhere in the investigation;
//   - a comparison's `totals` are taken over every segment it compared, whatever number of movers
//     it keeps: totals, explained shares and metric-share concentration are measured against
//     them, while the kept movers only decide which rows the reports list;
//   - these are plain values: nothing here fails.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "factor_cli/analysis/compare.h"
#include "factor_cli/investigate/scope.h"
#include "factor_cli/options/value_sets.h"

namespace tallowmere::investigate {

inline constexpr double kScoreEpsilon = std::numeric_limits<double>::epsilon();

using analysis::SegmentDelta;

// The absolute mode delta of a mover.
inline double mover_score(const SegmentDelta& mover, options::InvestigateMode mode) {
  return std::fabs(mode == options::InvestigateMode::ConcentrationDrivers ? mover.delta_share_pp
                                                                          : mover.delta_primary_metric_value);
}

// A segment's metric value as a total over segments counts it: a value that is none (NaN: the
// segment has no value, or its report leaves it out) adds nothing, as the records behind it add
// nothing to the metric's sum.
inline double value_or_nothing(double value) { return std::isnan(value) ? 0.0 : value; }

// A metric value as metric shares count it: a negative value as 0; a NaN stays NaN.
inline double positive_part(double value) { return value < 0 ? 0.0 : value; }

// A segment's metric share in percent: its positive part over the sum of the positive parts of its
// side, 0 when that sum is not above 0 (also when it is NaN). A value that is none holds no share
// (0), as it adds nothing to the sum.
inline double metric_share_pct(double value, double positive_total) {
  return positive_total > 0 ? positive_part(value_or_nothing(value)) / positive_total * 100.0 : 0.0;
}

// The metric figures of one comparison over every segment it compared.
struct SegmentTotals {
  double base_metric = 0;           // sum of base_primary_metric_value, in mover order (none as 0)
  double new_metric = 0;            // sum of new_primary_metric_value, in mover order (none as 0)
  double positive_base_metric = 0;  // the same with negative values as 0: the share denominators
  double positive_new_metric = 0;
  double top1_base_share_pct = 0;  // the largest metric share of a segment
  double top1_new_share_pct = 0;
  // The five segments with the largest new metric value (then segment in byte order, a NaN value
  // after every number), which the reports list.
  std::vector<SegmentDelta> largest;
  // The metric shares of each side's own five largest segments (by that side's metric value, in
  // the same order), summed: never below the side's top-1 share.
  double top5_base_share_pct = 0;
  double top5_new_share_pct = 0;

  bool operator==(const SegmentTotals&) const = default;
};

// One base-versus-new comparison by one dimension within a scope.
struct DimensionComparison {
  size_t depth = 0;  // the number of pairs in `scope`
  std::string dimension;
  Scope scope;
  std::string primary_metric;
  uint64_t base_records = 0;
  uint64_t new_records = 0;
  size_t segment_count = 0;
  // Record shares: each side's own five largest segments by record count, and its largest one,
  // over that side's records.
  double top5_concentration_base_pct = 0;
  double top5_concentration_new_pct = 0;
  double top5_concentration_delta_pp = 0;
  double top1_concentration_base_pct = 0;
  double top1_concentration_new_pct = 0;
  double top1_concentration_delta_pp = 0;
  std::vector<SegmentDelta> movers;  // by score descending, then segment; cut to the kept count
  SegmentTotals totals;              // over every segment, before the cut
  // How many columns its segments group by: one for a step over CSV datasets, whatever its
  // values hold (" | " included); an analysis report grouped by several columns joins their
  // values in one segment label.
  size_t grouped_dimensions = 1;

  bool operator==(const DimensionComparison&) const = default;
};

// The strongest mover of one dimension in the global scope.
struct DimensionTopMover {
  std::string dimension;
  std::string segment;
  std::string primary_metric;
  double delta_primary_metric_value = 0;
  double delta_share_pp = 0;
  double score = 0;

  bool operator==(const DimensionTopMover&) const = default;
};

// One planner decision.
struct DecisionTraceEntry {
  size_t depth = 0;
  std::string action;  // "top_level_compare" or "drill_down"
  std::string decision;
  Scope scope;
  std::optional<std::string> stopping_reason;  // only on the last entry of a run

  bool operator==(const DecisionTraceEntry&) const = default;
};

// What the strongest mover of one executed comparison explains of the top-level change.
struct StepCoverage {
  size_t step_index = 0;
  size_t depth = 0;
  Scope scope;
  std::string dimension;
  std::string strongest_segment;
  double strongest_delta_primary_metric_value = 0;
  double strongest_delta_share_pp = 0;
  double strongest_explained_pct_of_total_delta = 0;
  double residual_delta_abs_after_step = 0;

  bool operator==(const StepCoverage&) const = default;
};

struct CoverageSummary {
  double total_delta_abs = 0;
  double top_level_total_delta = 0;
  double top_level_base_total = 0;  // the top-level comparison's totals over every segment
  double top_level_new_total = 0;
  std::optional<std::string> top_level_strongest_segment;
  double top_level_strongest_delta_abs = 0;
  double top_level_strongest_explained_pct = 0;
  std::vector<StepCoverage> step_coverage;

  bool operator==(const CoverageSummary&) const = default;
};

struct BranchNode {
  std::string id;
  size_t step_index = 0;
  size_t depth = 0;
  Scope scope;
  std::string dimension;
  std::string primary_metric;
  std::optional<std::string> strongest_segment;
  double strongest_delta_primary_metric_value = 0;
  double strongest_delta_share_pp = 0;
  double score = 0;

  bool operator==(const BranchNode&) const = default;
};

struct BranchEdge {
  std::string parent_id;
  std::string child_id;
  double score_improvement = 0;

  bool operator==(const BranchEdge&) const = default;
};

struct BranchGraph {
  std::vector<BranchNode> nodes;  // in step order
  std::vector<BranchEdge> edges;  // in the order of their child nodes

  bool operator==(const BranchGraph&) const = default;
};

// What kept a mover from being drilled: one of its own drill tests, a limit of the search, the
// dimensions or the inputs. The recommended next question says from it how a rerun could go further.
enum class DrillHold {
  NotNamed,      // "(blank)", "(unknown)", white space: no rerun drills into it
  MinSliceRows,  // its tests, in the order they are made
  MinContribution,
  MinDeltaAbs,          // its own change, or that of its best child comparison
  MinScoreImprovement,  // its best child comparison
  MaxDepth,
  MaxBranches,
  NoDimension,   // every drill dimension is already fixed on its path
  Composite,     // a group of several dimensions
  JsonArtifacts  // the inputs are analysis reports, which hold no records to drill into
};

// A mover among the first ones of a step that the run did not drill into, and why: `reason` in
// words naming the option, `hold` the kind of obstacle.
struct NotDrilledMover {
  size_t step_index = 0;
  std::string segment;
  std::string reason;
  DrillHold hold = DrillHold::NotNamed;

  bool operator==(const NotDrilledMover&) const = default;
};

// What the steps of a run (the drill-down search or the planner turns) leave for its reports.
struct FinishedSteps {
  std::vector<DimensionComparison> steps;  // execution order
  std::vector<DecisionTraceEntry> trace;   // the last entry carries the stopping reason
  std::string stopping_reason;
  std::vector<NotDrilledMover> not_drilled;  // in the order the search met them
  // The step whose first mover the recommended next question is about: at the depth limit, of
  // the steps the run ended with undrilled, the one whose first mover is the largest named one;
  // the last step when unset (a run that stopped before the limit).
  std::optional<size_t> lead_step;
  // Why the run left the first mover of that step undrilled, when it knows: the recommended next
  // question, which is about that mover, follows it rather than contradict the stop.
  std::optional<NotDrilledMover> lead_hold;
};

}  // namespace tallowmere::investigate
