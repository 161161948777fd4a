#include "factor_cli/investigate/markdown.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "base/fmt.h"
#include "base/format.h"
#include "base/markdown_text.h"
#include "base/sort.h"
#include "base/strings.h"
#include "factor_cli/investigate/coverage.h"

namespace tallowmere::investigate {

namespace {

using base::markdown_code_span;
using base::markdown_text;

std::string F2(double v) { return base::format_number(v, 2); }
std::string P(double v) { return base::format_number_plus(v); }
std::string D2(double v) { return base::format_fixed(v, 2); }
std::string S2(double v) { return base::format_fixed_plus(v, 2); }

void top_level_finding(std::string& out, const InvestigationRecords& r) {
  const DimensionComparison& T = r.steps.front();
  const std::vector<SegmentDelta>& M = T.movers;
  out += "## Top-level finding\n\n";

  // This line adds up the listed movers and says so when some segments were cut from them (the
  // coverage block states the total change of every segment).
  double base_total = 0.0;
  double new_total = 0.0;
  for (const SegmentDelta& d : M) {
    base_total += d.base_primary_metric_value;
    new_total += d.new_primary_metric_value;
  }
  const double delta = new_total - base_total;
  if (M.size() == T.segment_count) {
    out += base::fmt("- Between compared periods, total {} changed from {} to {} (delta = {}).\n",
                     markdown_code_span(T.primary_metric), F2(base_total), F2(new_total), P(delta));
  } else {
    out += base::fmt(
        "- Across reported movers only ({} of {} segments), subtotal {} changed from {} to {} (delta = "
        "{}); "
        "increase `--top-movers` for full-period total.\n",
        M.size(), T.segment_count, markdown_code_span(T.primary_metric), F2(base_total), F2(new_total),
        P(delta));
  }
  if (M.empty()) {
    out += "- No movers were available at top level.\n";
  } else {
    const SegmentDelta& m = M.front();
    out += base::fmt("- On {} the strongest mover is {} (delta {} = {}, delta share = {} pp).\n",
                     markdown_code_span(T.dimension), markdown_code_span(m.segment),
                     markdown_text(T.primary_metric), F2(m.delta_primary_metric_value), S2(m.delta_share_pp));
  }

  // Metric shares and their concentration are measured over every segment of the comparison.
  const SegmentTotals& shares = T.totals;
  if (T.segment_count < 6) {
    out += base::fmt(
        "- Top-5 record-share concentration is saturated at 100.00% because only {} segments exist; top-1 "
        "record-share concentration moved from {}% to {}% ({} pp).\n",
        T.segment_count, D2(T.top1_concentration_base_pct), D2(T.top1_concentration_new_pct),
        S2(T.top1_concentration_delta_pp));
  } else {
    out += base::fmt("- Top-5 metric-share concentration moved from {}% to {}% ({} pp).\n",
                     D2(shares.top5_base_share_pct), D2(shares.top5_new_share_pct),
                     S2(shares.top5_new_share_pct - shares.top5_base_share_pct));
  }
  out +=
      "- Concentration tables include both metric-share (`primary metric`) and record-share (`rows`) for "
      "this "
      "grouping dimension.\n\n";

  out += "### Concentration snapshot\n\n| Measure | Base | New | Delta |\n|---|---:|---:|---:|\n";
  auto snapshot_row = [&out](std::string_view measure, double b, double n, double d) {
    out += base::fmt("| {} | {}% | {}% | {} pp |\n", measure, D2(b), D2(n), S2(d));
  };
  snapshot_row("Top-1 concentration (metric-share)", shares.top1_base_share_pct, shares.top1_new_share_pct,
               shares.top1_new_share_pct - shares.top1_base_share_pct);
  snapshot_row("Top-5 concentration (metric-share)", shares.top5_base_share_pct, shares.top5_new_share_pct,
               shares.top5_new_share_pct - shares.top5_base_share_pct);
  snapshot_row("Top-1 concentration (record-share)", T.top1_concentration_base_pct,
               T.top1_concentration_new_pct, T.top1_concentration_delta_pp);
  snapshot_row("Top-5 concentration (record-share)", T.top5_concentration_base_pct,
               T.top5_concentration_new_pct, T.top5_concentration_delta_pp);
  out += "\n";

  if (!M.empty()) {
    std::vector<std::string> items = format_metric_share_items(shares.largest, 5, shares.positive_new_metric);
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) joined += (i > 0 ? ", " : "") + items[i];
    out += base::fmt("- Largest new-period segments by metric share: {}.\n\n", joined);

    out +=
        "### Segments behind concentration (largest by metric share)\n\n"
        "| # | Segment | Base metric share | New metric share | Delta metric share | New record share |\n"
        "|---:|---|---:|---:|---:|---:|\n";
    for (size_t k = 0; k < shares.largest.size(); ++k) {
      const SegmentDelta& d = shares.largest[k];
      const double base_share = metric_share_pct(d.base_primary_metric_value, shares.positive_base_metric);
      const double new_share = metric_share_pct(d.new_primary_metric_value, shares.positive_new_metric);
      out += base::fmt("| {} | {} | {}% | {}% | {} pp | {}% |\n", k + 1, markdown_text(d.segment),
                       D2(base_share), D2(new_share), S2(new_share - base_share), D2(d.new_share_pct));
    }
    out += "\n";

    out +=
        "### Top-level movers (top 5)\n\n"
        "| # | Segment | Base share | New share | Delta share | Delta metric |\n"
        "|---:|---|---:|---:|---:|---:|\n";
    for (size_t k = 0; k < std::min<size_t>(5, M.size()); ++k) {
      const SegmentDelta& d = M[k];
      out += base::fmt("| {} | {} | {}% | {}% | {} pp | {} |\n", k + 1, markdown_text(d.segment),
                       D2(d.base_share_pct), D2(d.new_share_pct), S2(d.delta_share_pp),
                       P(d.delta_primary_metric_value));
    }
    if (M.size() < T.segment_count) {
      out += base::fmt(
          "\n_Note: showing {} movers ({} total segments in this scope; tune `--top-movers` to expand)._\n",
          M.size(), T.segment_count);
    }
    out += "\n";
  }

  if (!r.major_global_changes.empty()) {
    out +=
        "### Strongest mover by configured dimension\n\n"
        "| # | Dimension | Segment | Delta metric | Delta share |\n"
        "|---:|---|---|---:|---:|\n";
    for (size_t k = 0; k < r.major_global_changes.size(); ++k) {
      const DimensionTopMover& m = r.major_global_changes[k];
      out += base::fmt("| {} | {} | {} | {} | {} pp |\n", k + 1, markdown_text(m.dimension),
                       markdown_text(m.segment), P(m.delta_primary_metric_value), S2(m.delta_share_pp));
    }
    out += "\n";
  }
  out += "\n";
}

struct TopBranchRow {
  std::string root_dimension;
  std::string root_value;
  std::string dimension;
  std::string strongest_segment;
  double root_score = 0;
  size_t depth = 0;
  double delta = 0;
  double step_score = 0;
};

std::vector<TopBranchRow> top_branches(const InvestigationRecords& r) {
  std::vector<TopBranchRow> rows;
  if (r.steps.size() < 2) return rows;
  std::map<std::pair<std::string, std::string>, double> root_scores;
  for (const DimensionComparison& step : r.steps) {
    if (!step.scope.empty()) continue;
    for (const SegmentDelta& m : step.movers) {
      const double score = mover_score(m, r.mode);
      auto [it, inserted] = root_scores.try_emplace({step.dimension, m.segment}, score);
      if (!inserted && score > it->second) it->second = score;
    }
  }
  // One row per root pair, in order of first appearance (rows of equal sort keys keep it).
  std::vector<std::string> keys;
  for (size_t i = 1; i < r.steps.size(); ++i) {
    const DimensionComparison& step = r.steps[i];
    if (step.scope.empty()) continue;
    TopBranchRow row;
    row.root_dimension = step.scope.front().dimension;
    row.root_value = step.scope.front().value;
    row.dimension = step.dimension;
    row.depth = step.depth;
    row.strongest_segment = "(none)";
    if (!step.movers.empty()) {
      const SegmentDelta& first = step.movers.front();
      row.step_score = mover_score(first, r.mode);
      row.strongest_segment = first.segment;
      row.delta = first.delta_primary_metric_value;
    }
    auto root = root_scores.find({row.root_dimension, row.root_value});
    row.root_score = root != root_scores.end() ? root->second : row.step_score;
    std::string key = base::fmt("{}={}", row.root_dimension, row.root_value);
    auto held = std::find(keys.begin(), keys.end(), key);
    if (held == keys.end()) {
      keys.push_back(std::move(key));
      rows.push_back(std::move(row));
      continue;
    }
    TopBranchRow& current = rows[static_cast<size_t>(held - keys.begin())];
    if (row.depth > current.depth ||
        (row.depth == current.depth && current.step_score + kScoreEpsilon < row.step_score)) {
      current = std::move(row);
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const TopBranchRow& a, const TopBranchRow& b) {
    if (auto c = base::compare_float_keys(a.root_score, b.root_score, base::SortOrder::Descending); c != 0)
      return c < 0;
    if (auto c = base::compare_float_keys(a.step_score, b.step_score, base::SortOrder::Descending); c != 0)
      return c < 0;
    return a.root_value < b.root_value;
  });
  if (rows.size() > 3) rows.resize(3);
  return rows;
}

void follow_up_findings(std::string& out, const InvestigationRecords& r) {
  out += "## Follow-up findings\n\n";
  if (r.steps.size() <= 1) {
    out += "- No follow-up step executed.\n\n";
    return;
  }
  for (size_t i = 1; i < r.steps.size(); ++i) {
    const DimensionComparison& step = r.steps[i];
    if (step.movers.empty()) continue;
    const SegmentDelta& m = step.movers.front();
    if (!step.scope.empty()) {
      out += base::fmt(
          "- Depth {} scope [{}] grouped by {}: strongest mover {} (delta {} = {}, delta share = {} "
          "pp).\n",
          step.depth, markdown_text(scope_label(step.scope)), markdown_code_span(step.dimension),
          markdown_code_span(m.segment), markdown_text(step.primary_metric), F2(m.delta_primary_metric_value),
          S2(m.delta_share_pp));
    } else {
      out += base::fmt(
          "- Global follow-up grouped by {}: strongest mover {} (delta {} = {}, delta share = {} pp).\n",
          markdown_code_span(step.dimension), markdown_code_span(m.segment),
          markdown_text(step.primary_metric), F2(m.delta_primary_metric_value), S2(m.delta_share_pp));
    }
  }
  out +=
      "\n### Follow-up strongest movers table\n\n"
      "| Depth | Scope | Grouped by | Strongest mover | Delta metric | Delta share |\n"
      "|---:|---|---|---|---:|---:|\n";
  for (size_t i = 1; i < r.steps.size(); ++i) {
    const DimensionComparison& step = r.steps[i];
    if (step.movers.empty()) continue;
    const SegmentDelta& m = step.movers.front();
    out += base::fmt("| {} | {} | {} | {} | {} | {} pp |\n", step.depth,
                     markdown_text(scope_label(step.scope)), markdown_text(step.dimension),
                     markdown_text(m.segment), P(m.delta_primary_metric_value), S2(m.delta_share_pp));
  }
  out += "\n";

  const std::vector<TopBranchRow> rows = top_branches(r);
  if (rows.empty()) return;
  out +=
      "### Top branches (side-by-side)\n\n"
      "| Branch | Root scope | Root score | Deepest step | Deepest strongest mover | Deepest delta metric |\n"
      "|---:|---|---:|---|---|---:|\n";
  for (size_t k = 0; k < rows.size(); ++k) {
    const TopBranchRow& row = rows[k];
    out +=
        base::fmt("| {} | {}={} | {} | depth {} / {} | {} | {} |\n", k + 1, markdown_text(row.root_dimension),
                  markdown_text(row.root_value), F2(row.root_score), row.depth, markdown_text(row.dimension),
                  markdown_text(row.strongest_segment), P(row.delta));
  }
  out += "\n";
}

void coverage_block(std::string& out, const InvestigationRecords& r) {
  const CoverageSummary& c = r.coverage;
  out += "## Coverage\n\n";
  const std::string metric = r.steps.empty() ? std::string("primary_metric") : r.steps.front().primary_metric;
  out += base::fmt("- Total delta ({}) = {} (abs {}).\n", markdown_code_span(metric),
                   P(c.top_level_total_delta), F2(c.total_delta_abs));
  if (c.top_level_strongest_segment) {
    out += base::fmt("- Top-level strongest segment {} explains {}% of total delta.\n",
                     markdown_code_span(*c.top_level_strongest_segment),
                     D2(c.top_level_strongest_explained_pct));
  }
  if (c.step_coverage.empty()) return;
  out +=
      "\n### Step coverage table\n\n"
      "| Step | Depth | Dimension | Strongest segment | Delta metric | Explained % of total | Residual abs "
      "after step |\n"
      "|---:|---:|---|---|---:|---:|---:|\n";
  for (const StepCoverage& s : c.step_coverage) {
    out += base::fmt("| {} | {} | {} | {} | {} | {}% | {} |\n", s.step_index, s.depth,
                     markdown_text(s.dimension), markdown_text(s.strongest_segment),
                     P(s.strongest_delta_primary_metric_value), D2(s.strongest_explained_pct_of_total_delta),
                     F2(s.residual_delta_abs_after_step));
  }
  out += "\n";
}

void graph_block(std::string& out, const BranchGraph& g) {
  if (g.nodes.empty()) return;
  out += "## Drill-down graph\n\n```mermaid\ngraph TD\n";
  for (const BranchNode& n : g.nodes) {
    std::string label =
        base::fmt("d{} | {} | scope: {} | strongest: {}", n.depth, n.dimension, scope_label(n.scope),
                  n.strongest_segment ? *n.strongest_segment : std::string("(none)"));
    // Inside the code block nothing is markdown; a line break would end the node's line.
    label = base::one_line(label);
    std::replace(label.begin(), label.end(), '"', '\'');
    out += base::fmt("  N{}[\"{}\"]\n", n.step_index, label);
  }
  auto find_node = [&g](const std::string& id) -> const BranchNode* {
    for (const BranchNode& n : g.nodes) {
      if (n.id == id) return &n;
    }
    return nullptr;
  };
  for (const BranchEdge& e : g.edges) {
    const BranchNode* parent = find_node(e.parent_id);
    const BranchNode* child = find_node(e.child_id);
    if (parent == nullptr || child == nullptr) continue;
    out += base::fmt("  N{} -->|{}| N{}\n", parent->step_index, S2(e.score_improvement), child->step_index);
  }
  out += "```\n\n";
}

}  // namespace

std::string render_investigate_markdown(const InvestigationRecords& r) {
  std::string out = "# Investigation Report\n\n";
  out += base::fmt("- Question: {}\n", markdown_text(r.settings.question));
  out += base::fmt("- Mode: {}\n", options::name(r.mode));
  out += base::fmt("- Base input: {}\n", markdown_text(r.base_label));
  out += base::fmt("- New input: {}\n", markdown_text(r.new_label));
  out += "\n";

  if (!r.steps.empty()) top_level_finding(out, r);
  follow_up_findings(out, r);
  coverage_block(out, r);
  graph_block(out, r.graph);

  // The stop reason, the next question and the decisions are the search's sentences, which name
  // dimensions and segments as they are (and, with the model planner, carry its reasons).
  out += base::fmt("## Why it stopped\n\n- {}\n\n",
                   markdown_text(r.stopping_reason ? *r.stopping_reason : std::string("stopped")));
  out += base::fmt("## Recommended next question\n\n- {}\n\n", markdown_text(r.recommended_next_question));
  out += "## Decision trace\n\n";
  for (const DecisionTraceEntry& e : r.trace) {
    out += base::fmt("- depth={} action={} scope=[{}] decision={}\n", e.depth, markdown_text(e.action),
                     markdown_text(scope_label(e.scope)), markdown_text(e.decision));
  }
  return out;
}

}  // namespace tallowmere::investigate
