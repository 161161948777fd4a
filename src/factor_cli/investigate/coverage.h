// What an investigation's comparisons explain and how they hang together: the coverage summary,
// the branch graph, and the small texts several parts of the investigation share (scope texts,
// the drill decision, metric-share items, the default report path).
//
// Callers may rely on:
//   - coverage always measures metric deltas, whatever the mode, against the top-level
//     comparison's totals over every segment (not only its movers); a top-level total of at most
//     the machine epsilon counts as zero and then every explained percentage is 0;
//   - a comparison without movers gets a branch node (zeros, no segment) but no coverage row;
//   - node identifiers are "d{depth}:{dimension}:{scope}" with the scope's pairs joined by ","
//     (no space), or "global"; `scope_label` joins with ", " instead;
//   - nothing here fails.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "factor_cli/investigate/records.h"
#include "factor_cli/options/value_sets.h"

namespace tallowmere::investigate {

CoverageSummary build_coverage(const std::vector<DimensionComparison>& steps);

// Whether a mover whose metric changed by `delta` moved against the top-level change (a fall in a
// rise, a rise in a fall): it does not explain its share of the change but offsets it. Never
// where the top-level change counts as zero.
bool offsets_total_delta(double delta, const CoverageSummary& coverage);

// A coverage row's share of the top-level change as the report shows it: its explained
// percentage (of the change's size), negative where the row's strongest mover offsets the change.
double signed_explained_pct(const StepCoverage& row, const CoverageSummary& coverage);

BranchGraph build_branch_graph(const std::vector<DimensionComparison>& steps, options::InvestigateMode mode);

// "selected {dimension}='{segment}' ({delta text}) and drilled by {child dimension}".
std::string drill_decision_text(const DimensionComparison& parent, const SegmentDelta& mover,
                                options::InvestigateMode mode, std::string_view child_dimension);

// "global" for the empty scope, else the pairs as "dimension=value" joined by ", ".
std::string scope_label(const Scope& scope);

// The first `count` movers as "{segment} ({share:.2}% metric share)" for the markdown report (the
// segment through base::markdown_text), the share being the mover's new metric value (negative
// values as 0) over `total`, times 100; 0 when `total` is not above 0.
std::vector<std::string> format_metric_share_items(std::span<const SegmentDelta> movers, size_t count,
                                                   double total);

// "artifacts/investigate_workflow.json" for json, else "artifacts/investigate_workflow.md".
std::filesystem::path default_investigate_report_path(options::OutputFormat format);

// The distinct dimensions of the comparison's scope in order, then its own dimension unless
// already among them (byte equality).
std::vector<std::string> scope_dimensions_with(const DimensionComparison& comparison);

}  // namespace tallowmere::investigate
