// One comparison step of an investigation: the base and the new snapshot compared by one
// dimension within a scope, as a ranked list of movers; which movers may be drilled into; and the
// strongest change of every dimension (the run's major global changes).
//
// The two sides are either CSV datasets, analysed afresh for every step (grouped by the step's
// dimension, restricted to its scope), or two analysis JSON reports ("artifacts"), which are read
// as they are: every step over artifacts compares the same two reports and only labels the result
// with the dimension and scope it was asked for.
//
// Callers may rely on:
//   - movers are ordered by score (absolute mode delta) descending, then segment in byte order,
//     a NaN score after every number, and cut to max(top_movers, max_branches, 1) rows; the
//     comparison's `totals` are taken over every segment before the cut;
//   - every concentration figure of a side (top-1 and top-5, of records and of the metric) is
//     taken over that side's own largest segments, so a side's top-5 is never below its top-1;
//     of an artifact only the groups count, not the "top5_count" it was written with (ranked by
//     whatever the analysis ranked by);
//   - the base side's failure hides the new side's, as if the base side were always analysed
//     first (side by side, both may run; the base side's error is the one reported);
//   - errors of the analysis pass through unchanged; this step's own messages are listed with
//     `compare_by_dimension`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "factor_cli/analysis/report_reader.h"
#include "factor_cli/investigate/hierarchy.h"
#include "factor_cli/investigate/records.h"
#include "factor_cli/investigate/step_analysis.h"
#include "factor_cli/options/options.h"

namespace tallowmere::investigate {

// The analysis of one CSV dataset for a step: (path, dimension, metric, scope) → the side the
// step compares (step_analysis.h), taken from the analysis in memory. The run plugs in the segment
// analysis; tests plug in their own.
using SideAnalyzer = std::function<StepSide(const std::string& path, const std::string& dimension,
                                            const std::string& metric, const Scope& scope)>;

// What every step knows of the two sides, built once per run.
struct ComparisonInputs {
  std::string base;  // the two paths as text
  std::string new_;
  std::optional<analysis::ReportContents> base_artifact;  // JSON artifacts only
  std::optional<analysis::ReportContents> new_artifact;
  bool is_csv = true;
  SideAnalyzer analyze;  // CSV datasets only
  // How many side analyses of CSV datasets may run at the same time; above 1, `analyze` must be
  // safe to call from that many threads at once.
  std::size_t threads = 1;
  // How the run's dimensions nest in the records of both CSV datasets (none known: no link).
  DimensionHierarchy hierarchy;
};

// The number of movers every comparison keeps: max(top_movers, max_branches, 1).
uint64_t kept_mover_count(const options::InvestigateArgs& settings);

// The figures of `SegmentTotals` over the `n` segments of one comparison in mover order (the order
// in which the totals are summed): `row_at(k)` is the k-th segment's row, its `segment` possibly
// left empty, and `label_at(k)` its segment. A comparison builds only the rows it keeps with their
// labels; the others are built here, one at a time.
SegmentTotals total_segments(size_t n, const std::function<SegmentDelta(size_t)>& row_at,
                             const std::function<std::string_view(size_t)>& label_at);

// Fails with "--metric is required when --base/--new point to CSV datasets", "missing base
// artifact payload", "missing new artifact payload", "base artifact missing primary_metric; pass
// --metric explicitly" (and "new ..."), "base/new artifacts have different primary_metric values
// ('{}' vs '{}'); pass --metric that exists in both artifacts", the artifact metric check's
// message, or the analysis's own errors. With CSV datasets and `inputs.threads` above 1 the two
// sides are analysed side by side.
DimensionComparison compare_by_dimension(const options::InvestigateArgs& settings,
                                         const ComparisonInputs& inputs, const std::string& dimension,
                                         const Scope& scope, options::InvestigateMode mode);

// One comparison of a batch: by `dimension` within `scope`.
struct ComparisonRequest {
  std::string dimension;
  Scope scope;
};

// The comparisons of a batch, in the order they were requested, up to the first that failed.
struct ComparisonBatch {
  std::vector<DimensionComparison> done;
  std::exception_ptr error;  // the first failure's error, or null

  // The comparison of request `i`; rethrows the first failure's error when `i` is that request
  // or a later one. Asked for in request order, the batch fails where comparing one request
  // after the other would have failed.
  DimensionComparison& at(size_t i);
};

// `compare_by_dimension` of every request. With CSV datasets and `inputs.threads` above 1, the
// side analyses run side by side on that many threads and each comparison is completed on the
// thread that finishes its second side; the figures are those of comparing the requests one by
// one. A request after one that failed may not run at all.
ComparisonBatch compare_batch(const options::InvestigateArgs& settings, const ComparisonInputs& inputs,
                              std::span<const ComparisonRequest> requests, options::InvestigateMode mode);

// A named segment ("(unknown)", "(blank)" and white space are not).
bool is_named_segment(std::string_view segment);

// Whether a step grouped by several columns, each segment then a group of several dimensions
// (its label joins their values with " | "), which a drill by one dimension never goes into. A
// segment of a step grouped by one column is one value, whatever it holds.
inline bool groups_several_dimensions(const DimensionComparison& step) { return step.grouped_dimensions > 1; }

// The tests of a drillable mover, in the order they are made, and the first one a mover fails:
// a named segment, max(base_records, new_records) >= min_slice_rows, score >= min_contribution
// and, outside concentration_drivers, min_delta_abs <= |delta metric| + epsilon. The decision to
// drill and the reason given for not drilling both come from this one evaluation.
enum class DrillTest { Passed, Unnamed, SliceRows, Contribution, DeltaAbs };

DrillTest first_failed_drill_test(const SegmentDelta& mover, options::InvestigateMode mode,
                                  double min_contribution, uint64_t min_slice_rows, double min_delta_abs);

// Whether a mover passes every test of `first_failed_drill_test`.
bool is_drillable_mover(const SegmentDelta& mover, options::InvestigateMode mode, double min_contribution,
                        uint64_t min_slice_rows, double min_delta_abs);

// Why a mover is not drillable: the hold of its first failed test, and the test in words naming
// the option; none for a drillable mover.
struct DrillHoldReason {
  DrillHold hold = DrillHold::NotNamed;
  std::string reason;
};
std::optional<DrillHoldReason> undrillable_reason(const SegmentDelta& mover, options::InvestigateMode mode,
                                                  const options::InvestigateArgs& settings);

// The hold of a mover that no figure of its own or of a drill into it kept back: a limit of the
// run (--max-depth, --max-branches, named with its value), no dimension left on its path, a
// composite group, JSON artifacts as inputs; in the words both runs give it.
DrillHoldReason worded_hold(DrillHold hold, const options::InvestigateArgs& settings);

// The drillable movers by score descending (then segment), at most max(max_branches, 1).
std::vector<const SegmentDelta*> select_drill_movers(const std::vector<SegmentDelta>& movers,
                                                     options::InvestigateMode mode, uint64_t min_slice_rows,
                                                     uint64_t max_branches, double min_contribution,
                                                     double min_delta_abs);

// The score of a comparison's first mover, and its |delta metric|; 0 for a comparison without movers.
double first_mover_score(const DimensionComparison& comparison, options::InvestigateMode mode);
double first_mover_abs_delta(const DimensionComparison& comparison);

// Whether the absolute-delta threshold tests anything: outside concentration_drivers, with
// min_delta_abs above 0.
bool absolute_delta_test_applies(const options::InvestigateArgs& settings, options::InvestigateMode mode);

// The first threshold an executed step misses, absolute delta before score improvement. `Split`
// is the caller's: a step within a scope that holds one segment of its dimension splits nothing.
enum class StepThreshold { Met, Split, AbsoluteDelta, ScoreImprovement };

// The thresholds every drilled or planned step must meet, with `kScoreEpsilon` of slack: the
// |delta metric| of its first mover reaches min_delta_abs (where that test applies), and, given
// the score it improves on and min_score_improvement above 0, its first mover's score reaches
// that score plus min_score_improvement.
StepThreshold check_step_thresholds(const options::InvestigateArgs& settings, options::InvestigateMode mode,
                                    const DimensionComparison& step, std::optional<double> parent_score);

// Which comparison judged a drill into a mover: the best of the search's candidate dimensions, or
// the one the planner chose.
enum class DrillChoice { BestChild, Planned };

// The hold of a mover whose drill split nothing or missed a threshold (`missed`, never Met), judged
// by the comparison by `dimension`. A search drill that split nothing has no best child, and no
// dimension to name: each of its candidates holds one value within the mover's scope.
DrillHoldReason missed_drill_hold(StepThreshold missed, DrillChoice choice, std::string_view dimension,
                                  const options::InvestigateArgs& settings);

// What a run knows of the drill into the first mover of its lead step (the step its recommended
// next question is about).
struct LeadDrill {
  size_t step = 0;                        // the lead step
  bool depth_reached = false;             // the run stopped at --max-depth
  bool csv_inputs = true;                 // false: JSON reports, which hold no records to drill into
  bool dimension_left = true;             // a drill dimension is still open on the step's path
  std::optional<DrillHoldReason> missed;  // its drill split nothing or missed a threshold
};

// Which hold is named where several keep the lead mover back. The search meets the obstacles of a
// whole step (JSON inputs, no dimension left) before it tests any of the step's movers, and lists
// each mover the depth limit kept back. The planner judges the mover by its own drill tests
// first, and names no hold at its depth limit (where drilling deeper is the question itself).
enum class LeadHoldOrder { Search, Planner };

// Why a run left the first mover of `steps[drill.step]` undrilled, as a not-drilled mover of that
// step. At the depth limit: its own drill tests, then (in the search's order) the limit. Before
// it: the step's obstacles (JSON inputs, else no dimension left) and the mover's own tests, in the
// order `order` puts them; then a composite group; then what its drill missed. None for a step
// without movers, or where nothing held the mover back.
std::optional<NotDrilledMover> lead_hold(const std::vector<DimensionComparison>& steps,
                                         const LeadDrill& drill, LeadHoldOrder order,
                                         options::InvestigateMode mode,
                                         const options::InvestigateArgs& settings);

// The first named mover of a global comparison by each dimension (ASCII-case repeats skipped), by
// score descending, then dimension, then segment; at most `limit` entries. The comparisons run as
// one batch; the first that fails, in the order of the dimensions, ends the whole operation.
std::vector<DimensionTopMover> collect_dimension_top_movers(const options::InvestigateArgs& settings,
                                                            const ComparisonInputs& inputs,
                                                            options::InvestigateMode mode,
                                                            const std::vector<std::string>& dimensions,
                                                            size_t limit);

}  // namespace tallowmere::investigate
