/*
 * Measures how much of the top-level change each comparison's strongest mover explains, and links
 * the comparisons into a branch graph. build_coverage takes the signed total change from the first
 * comparison's totals and rates the first mover of every comparison against its absolute size.
 * offsets_total_delta and signed_explained_pct read that summary back to sign a row's share.
 * build_branch_graph makes one node per comparison and joins each node to the comparison it was
 * drilled from. The rest are text helpers for scopes, drill decisions, metric shares and the
 * default report path.
 */
#include "factor_cli/investigate/coverage.h"

#include <algorithm>
#include <cmath>

#include "base/fmt.h"
#include "base/format.h"
#include "base/markdown_text.h"
#include "base/strings.h"

namespace tallowmere::investigate {

namespace {

using base::join;

// Identifiers join pairs with "," and no space, so region=North under channel gives
// "d1:channel:region=North".
std::string node_id(const DimensionComparison& c) {
  std::string scope = c.scope.empty() ? std::string("global") : join(format_scope_pairs(c.scope), ",");
  return base::fmt("d{}:{}:{}", c.depth, c.dimension, scope);
}

// `prefix` is `scope` without its last pair.
bool is_parent_scope(const Scope& prefix, const Scope& scope) {
  // A child's scope is its parent's scope plus exactly one pair, so a longer prefix, a sibling, or
  // an equal scope does not match.
  return prefix.size() + 1 == scope.size() && std::equal(prefix.begin(), prefix.end(), scope.begin());
}

// The share of the total change, in percent, that a change of `delta_abs` stands for: 0 when
// nothing changed in total, none when the change itself is none.
double explained_pct(double delta_abs, double total_abs) {
  // A NaN delta is returned unchanged so that an unknown change stays unknown instead of becoming
  // a percentage.
  if (std::isnan(delta_abs)) return delta_abs;
  // With a total of 30 and a delta of 12 this gives 40; with a total of 30 and a delta of 45 it
  // gives 150, because nothing caps the share at 100.
  return total_abs <= kScoreEpsilon ? 0.0 : delta_abs / total_abs * 100.0;
}

}  // namespace

CoverageSummary build_coverage(const std::vector<DimensionComparison>& steps) {
  CoverageSummary out;
  // Only the first comparison sets the totals; if it has no movers every total stays 0, and every
  // explained percentage below becomes 0.
  if (!steps.empty() && !steps.front().movers.empty()) {
    // The totals of every segment, not only of the movers the comparison kept.
    const SegmentTotals& totals = steps.front().totals;
    const std::vector<SegmentDelta>& movers = steps.front().movers;
    out.top_level_base_total = totals.base_metric;
    out.top_level_new_total = totals.new_metric;
    out.top_level_total_delta = totals.new_metric - totals.base_metric;
    out.total_delta_abs = std::fabs(out.top_level_total_delta);
    // The first mover is taken as the strongest; the order of the movers decides which segment is
    // reported.
    out.top_level_strongest_segment = movers.front().segment;
    out.top_level_strongest_delta_abs = std::fabs(movers.front().delta_primary_metric_value);
  }
  // The same absolute total is the denominator for every row, including rows for deeper, narrower
  // scopes.
  const double total = out.total_delta_abs;
  for (size_t i = 0; i < steps.size(); ++i) {
    const DimensionComparison& c = steps[i];
    // A comparison without movers gets no row; later rows keep their step index, so the row
    // position and the step index can differ.
    if (c.movers.empty()) continue;
    const SegmentDelta& first = c.movers.front();
    const double f = std::fabs(first.delta_primary_metric_value);
    StepCoverage row;
    row.step_index = i;
    row.depth = c.depth;
    row.scope = c.scope;
    row.dimension = c.dimension;
    row.strongest_segment = first.segment;
    row.strongest_delta_primary_metric_value = first.delta_primary_metric_value;
    row.strongest_delta_share_pp = first.delta_share_pp;
    // Only the size of the mover's change counts here; whether it moved against the total is left
    // to signed_explained_pct.
    row.strongest_explained_pct_of_total_delta = explained_pct(f, total);
    // A mover whose change is none (a mean of no value on one side) leaves a residual that is
    // none too, not 0: it explains no known part of the total.
    row.residual_delta_abs_after_step = std::isnan(f) ? f : total > f ? total - f : 0.0;
    out.step_coverage.push_back(std::move(row));
  }
  // When the first comparison has no movers this is explained_pct(0, 0), which is 0.
  out.top_level_strongest_explained_pct = explained_pct(out.top_level_strongest_delta_abs, total);
  return out;
}

bool offsets_total_delta(double delta, const CoverageSummary& coverage) {
  // The epsilon check comes first, so a change that counts as zero has no direction, and no mover
  // offsets it.
  if (coverage.total_delta_abs <= kScoreEpsilon) return false;
  return (delta < 0 && coverage.top_level_total_delta > 0) ||
         (delta > 0 && coverage.top_level_total_delta < 0);
}

double signed_explained_pct(const StepCoverage& row, const CoverageSummary& coverage) {
  const double pct = row.strongest_explained_pct_of_total_delta;
  // For a total change of -30 and a mover of +45, 150 becomes -150; a delta of exactly 0 never
  // offsets, so the share keeps its sign.
  return offsets_total_delta(row.strongest_delta_primary_metric_value, coverage) ? -pct : pct;
}

BranchGraph build_branch_graph(const std::vector<DimensionComparison>& steps, options::InvestigateMode mode) {
  BranchGraph graph;
  graph.nodes.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    const DimensionComparison& c = steps[i];
    BranchNode node;
    node.id = node_id(c);
    node.step_index = i;
    node.depth = c.depth;
    node.scope = c.scope;
    node.dimension = c.dimension;
    node.primary_metric = c.primary_metric;
    // A comparison without movers still gets a node, with no segment, zero deltas and a score of
    // 0, so edges to and from it still form.
    if (!c.movers.empty()) {
      const SegmentDelta& first = c.movers.front();
      node.strongest_segment = first.segment;
      node.strongest_delta_primary_metric_value = first.delta_primary_metric_value;
      node.strongest_delta_share_pp = first.delta_share_pp;
      // The score depends on the mode; the tests show the absolute metric delta for change drivers
      // and the absolute share delta for concentration drivers.
      node.score = mover_score(first, mode);
    }
    graph.nodes.push_back(std::move(node));
  }
  // Every child is checked against every node, so the work grows with the square of the number of
  // steps.
  for (const BranchNode& child : graph.nodes) {
    // Top-level nodes and scopeless nodes have no parent, so they are skipped.
    if (child.depth == 0 || child.scope.empty()) continue;
    // The last scope pair names the segment the parent selected, so the parent must have been
    // grouped by that pair's dimension.
    const std::string& drilled_dimension = child.scope.back().dimension;
    for (const BranchNode& parent : graph.nodes) {
      if (parent.depth + 1 == child.depth && is_parent_scope(parent.scope, child.scope) &&
          parent.dimension == drilled_dimension) {
        // A negative improvement means the child's strongest mover scores lower than its parent's.
        graph.edges.push_back(BranchEdge{parent.id, child.id, child.score - parent.score});
        // Only the first matching parent gets an edge, so a child has at most one incoming edge; a
        // child with no match has none.
        break;
      }
    }
  }
  return graph;
}

std::string drill_decision_text(const DimensionComparison& parent, const SegmentDelta& mover,
                                options::InvestigateMode mode, std::string_view child_dimension) {
  std::string delta_text;
  // Concentration mode describes the move by its share delta in percentage points; every other
  // mode uses the metric delta, and the score shown is that delta's absolute value to two
  // decimals.
  if (mode == options::InvestigateMode::ConcentrationDrivers) {
    delta_text = base::fmt("delta share {} pp, score {}", base::format_number_plus(mover.delta_share_pp),
                           base::format_number(std::fabs(mover.delta_share_pp), 2));
  } else {
    delta_text = base::fmt("delta {} {}, score {}", parent.primary_metric,
                           base::format_number_plus(mover.delta_primary_metric_value),
                           base::format_number(std::fabs(mover.delta_primary_metric_value), 2));
  }
  return base::fmt("selected {}='{}' ({}) and drilled by {}", parent.dimension, mover.segment, delta_text,
                   child_dimension);
}

std::string scope_label(const Scope& scope) {
  if (scope.empty()) return "global";
  return join(format_scope_pairs(scope), ", ");
}

std::vector<std::string> format_metric_share_items(std::span<const SegmentDelta> movers, size_t count,
                                                   double total) {
  std::vector<std::string> out;
  // A count larger than the number of movers is cut down to the number of movers.
  const size_t n = std::min(count, movers.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const double share = metric_share_pct(movers[i].new_primary_metric_value, total);
    out.push_back(base::fmt("{} ({}% metric share)", base::markdown_text(movers[i].segment),
                            base::format_fixed(share, 2)));
  }
  return out;
}

std::filesystem::path default_investigate_report_path(options::OutputFormat format) {
  // Any format other than Json, including one that writes both, gets the markdown path.
  return format == options::OutputFormat::Json ? "artifacts/investigate_workflow.json"
                                               : "artifacts/investigate_workflow.md";
}

std::vector<std::string> scope_dimensions_with(const DimensionComparison& comparison) {
  std::vector<std::string> out;
  // A linear search keeps the first occurrence of each dimension in order; scopes are short, so
  // the quadratic cost stays small.
  auto add = [&out](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  for (const ScopePair& pair : comparison.scope) add(pair.dimension);
  add(comparison.dimension);
  return out;
}

}  // namespace tallowmere::investigate
