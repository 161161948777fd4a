#include "factor_cli/investigate/markdown.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "base/check.h"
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

// The number layouts of the report: amounts grouped in threes ("none" for a figure that does not
// exist: a segment's value that a report leaves out, or a change that needs one), percentages and
// points with two fixed decimals, each with or without a leading sign.
std::string grouped_amount(double value) { return base::format_number_or_none(value, 2); }
std::string signed_grouped_amount(double value) { return base::format_number_plus_or_none(value); }
std::string two_decimals(double value) { return base::format_fixed(value, 2); }
std::string signed_two_decimals(double value) { return base::format_fixed_plus(value, 2); }
// A share in percent, or "none" when the figure it needs is none.
std::string percent_or_none(double value) {
  return std::isnan(value) ? std::string(base::kNoFigure) : two_decimals(value) + "%";
}

// The change of the listed movers and the strongest of them. The line adds up the listed movers
// and says so when some segments were cut from them (the coverage block states the total change
// of every segment).
void total_change_lines(base::TextSink& out, const DimensionComparison& top) {
  const std::vector<SegmentDelta>& movers = top.movers;
  double base_total = 0.0;
  double new_total = 0.0;
  for (const SegmentDelta& mover : movers) {
    base_total += value_or_nothing(mover.base_primary_metric_value);
    new_total += value_or_nothing(mover.new_primary_metric_value);
  }
  const double delta = new_total - base_total;
  if (movers.size() == top.segment_count) {
    out += base::fmt("- Between compared periods, total {} changed from {} to {} (delta = {}).\n",
                     markdown_code_span(top.primary_metric), grouped_amount(base_total),
                     grouped_amount(new_total), signed_grouped_amount(delta));
  } else {
    out += base::fmt(
        "- Across reported movers only ({} of {} segments), subtotal {} changed from {} to {} (delta = "
        "{}); "
        "increase `--top-movers` for full-period total.\n",
        movers.size(), top.segment_count, markdown_code_span(top.primary_metric), grouped_amount(base_total),
        grouped_amount(new_total), signed_grouped_amount(delta));
  }
  if (movers.empty()) {
    out += "- No movers were available at top level.\n";
  } else {
    const SegmentDelta& strongest = movers.front();
    out += base::fmt("- On {} the strongest mover is {} (delta {} = {}, delta share = {} pp).\n",
                     markdown_code_span(top.dimension), markdown_code_span(strongest.segment),
                     markdown_text(top.primary_metric), grouped_amount(strongest.delta_primary_metric_value),
                     signed_two_decimals(strongest.delta_share_pp));
  }
}

// How concentrated the segments are, in words and as a table. Metric shares and their
// concentration are measured over every segment of the comparison.
void concentration_lines(base::TextSink& out, const DimensionComparison& top) {
  const SegmentTotals& shares = top.totals;
  if (top.segment_count < 6) {
    out += base::fmt(
        "- Top-5 record-share concentration is saturated at 100.00% because only {} segments exist; top-1 "
        "record-share concentration moved from {}% to {}% ({} pp).\n",
        top.segment_count, two_decimals(top.top1_concentration_base_pct),
        two_decimals(top.top1_concentration_new_pct), signed_two_decimals(top.top1_concentration_delta_pp));
  } else {
    out += base::fmt("- Top-5 metric-share concentration moved from {}% to {}% ({} pp).\n",
                     two_decimals(shares.top5_base_share_pct), two_decimals(shares.top5_new_share_pct),
                     signed_two_decimals(shares.top5_new_share_pct - shares.top5_base_share_pct));
  }
  out +=
      "- Concentration tables include both metric-share (`primary metric`) and record-share (`rows`) for "
      "this "
      "grouping dimension.\n\n";

  out += "### Concentration snapshot\n\n| Measure | Base | New | Delta |\n|---|---:|---:|---:|\n";
  auto snapshot_row = [&out](std::string_view measure, double base_pct, double new_pct, double delta_pp) {
    out += base::fmt("| {} | {}% | {}% | {} pp |\n", measure, two_decimals(base_pct), two_decimals(new_pct),
                     signed_two_decimals(delta_pp));
  };
  snapshot_row("Top-1 concentration (metric-share)", shares.top1_base_share_pct, shares.top1_new_share_pct,
               shares.top1_new_share_pct - shares.top1_base_share_pct);
  snapshot_row("Top-5 concentration (metric-share)", shares.top5_base_share_pct, shares.top5_new_share_pct,
               shares.top5_new_share_pct - shares.top5_base_share_pct);
  snapshot_row("Top-1 concentration (record-share)", top.top1_concentration_base_pct,
               top.top1_concentration_new_pct, top.top1_concentration_delta_pp);
  snapshot_row("Top-5 concentration (record-share)", top.top5_concentration_base_pct,
               top.top5_concentration_new_pct, top.top5_concentration_delta_pp);
  out += "\n";
}

// The largest new-period segments by metric share, listed and as a table.
void largest_segments(base::TextSink& out, const SegmentTotals& shares) {
  const std::vector<std::string> items =
      format_metric_share_items(shares.largest, 5, shares.positive_new_metric);
  out += base::fmt("- Largest new-period segments by metric share: {}.\n\n", base::join(items, ", "));

  out +=
      "### Segments behind concentration (largest by metric share)\n\n"
      "| # | Segment | Base metric share | New metric share | Delta metric share | New record share |\n"
      "|---:|---|---:|---:|---:|---:|\n";
  for (size_t k = 0; k < shares.largest.size(); ++k) {
    const SegmentDelta& segment = shares.largest[k];
    const double base_share =
        metric_share_pct(segment.base_primary_metric_value, shares.positive_base_metric);
    const double new_share = metric_share_pct(segment.new_primary_metric_value, shares.positive_new_metric);
    out += base::fmt("| {} | {} | {}% | {}% | {} pp | {}% |\n", k + 1, markdown_text(segment.segment),
                     two_decimals(base_share), two_decimals(new_share),
                     signed_two_decimals(new_share - base_share), two_decimals(segment.new_share_pct));
  }
  out += "\n";
}

// The first five movers of the top-level comparison.
void top_movers_table(base::TextSink& out, const DimensionComparison& top) {
  const std::vector<SegmentDelta>& movers = top.movers;
  out +=
      "### Top-level movers (top 5)\n\n"
      "| # | Segment | Base share | New share | Delta share | Delta metric |\n"
      "|---:|---|---:|---:|---:|---:|\n";
  for (size_t k = 0; k < std::min<size_t>(5, movers.size()); ++k) {
    const SegmentDelta& mover = movers[k];
    out += base::fmt("| {} | {} | {}% | {}% | {} pp | {} |\n", k + 1, markdown_text(mover.segment),
                     two_decimals(mover.base_share_pct), two_decimals(mover.new_share_pct),
                     signed_two_decimals(mover.delta_share_pp),
                     signed_grouped_amount(mover.delta_primary_metric_value));
  }
  if (movers.size() < top.segment_count) {
    out += base::fmt(
        "\n_Note: showing {} movers ({} total segments in this scope; tune `--top-movers` to expand)._\n",
        movers.size(), top.segment_count);
  }
  out += "\n";
}

// The strongest mover of each configured dimension (the run's major global changes).
void strongest_by_dimension_table(base::TextSink& out, const std::vector<DimensionTopMover>& changes) {
  if (changes.empty()) return;
  out +=
      "### Strongest mover by configured dimension\n\n"
      "| # | Dimension | Segment | Delta metric | Delta share |\n"
      "|---:|---|---|---:|---:|\n";
  for (size_t k = 0; k < changes.size(); ++k) {
    const DimensionTopMover& change = changes[k];
    out += base::fmt("| {} | {} | {} | {} | {} pp |\n", k + 1, markdown_text(change.dimension),
                     markdown_text(change.segment), signed_grouped_amount(change.delta_primary_metric_value),
                     signed_two_decimals(change.delta_share_pp));
  }
  out += "\n";
}

void top_level_finding(base::TextSink& out, const InvestigationRecords& records) {
  const DimensionComparison& top = records.steps.front();
  out += "## Top-level finding\n\n";
  total_change_lines(out, top);
  concentration_lines(out, top);
  if (!top.movers.empty()) {
    largest_segments(out, top.totals);
    top_movers_table(out, top);
  }
  strongest_by_dimension_table(out, records.major_global_changes);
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

std::vector<TopBranchRow> top_branches(const InvestigationRecords& records) {
  std::vector<TopBranchRow> rows;
  if (records.steps.size() < 2) return rows;
  std::map<std::pair<std::string, std::string>, double> root_scores;
  for (const DimensionComparison& step : records.steps) {
    if (!step.scope.empty()) continue;
    for (const SegmentDelta& mover : step.movers) {
      const double score = mover_score(mover, records.mode);
      auto [it, inserted] = root_scores.try_emplace({step.dimension, mover.segment}, score);
      if (!inserted && score > it->second) it->second = score;
    }
  }
  // One row per root pair, in order of first appearance (rows of equal sort keys keep it).
  std::vector<std::string> keys;
  for (size_t i = 1; i < records.steps.size(); ++i) {
    const DimensionComparison& step = records.steps[i];
    if (step.scope.empty()) continue;
    TopBranchRow row;
    row.root_dimension = step.scope.front().dimension;
    row.root_value = step.scope.front().value;
    row.dimension = step.dimension;
    row.depth = step.depth;
    row.strongest_segment = "(none)";
    if (!step.movers.empty()) {
      const SegmentDelta& first = step.movers.front();
      row.step_score = mover_score(first, records.mode);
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

// The three strongest root branches side by side, each by its deepest step.
void top_branches_table(base::TextSink& out, const InvestigationRecords& records) {
  const std::vector<TopBranchRow> rows = top_branches(records);
  if (rows.empty()) return;
  out +=
      "### Top branches (side-by-side)\n\n"
      "| Branch | Root scope | Root score | Deepest step | Deepest strongest mover | Deepest delta metric |\n"
      "|---:|---|---:|---|---|---:|\n";
  for (size_t k = 0; k < rows.size(); ++k) {
    const TopBranchRow& row = rows[k];
    out += base::fmt("| {} | {}={} | {} | depth {} / {} | {} | {} |\n", k + 1,
                     markdown_text(row.root_dimension), markdown_text(row.root_value),
                     grouped_amount(row.root_score), row.depth, markdown_text(row.dimension),
                     markdown_text(row.strongest_segment), signed_grouped_amount(row.delta));
  }
  out += "\n";
}

// The strongest mover of every step after the top-level one, in words and as a table.
void follow_up_findings(base::TextSink& out, const InvestigationRecords& records) {
  out += "## Follow-up findings\n\n";
  if (records.steps.size() <= 1) {
    out += "- No follow-up step executed.\n\n";
    return;
  }
  for (size_t i = 1; i < records.steps.size(); ++i) {
    const DimensionComparison& step = records.steps[i];
    if (step.movers.empty()) continue;
    const SegmentDelta& strongest = step.movers.front();
    if (!step.scope.empty()) {
      out += base::fmt(
          "- Depth {} scope {} grouped by {}: strongest mover {} (delta {} = {}, delta share = {} "
          "pp).\n",
          step.depth, base::markdown_text_in_brackets(scope_label(step.scope)),
          markdown_code_span(step.dimension), markdown_code_span(strongest.segment),
          markdown_text(step.primary_metric), grouped_amount(strongest.delta_primary_metric_value),
          signed_two_decimals(strongest.delta_share_pp));
    } else {
      out += base::fmt(
          "- Global follow-up grouped by {}: strongest mover {} (delta {} = {}, delta share = {} pp).\n",
          markdown_code_span(step.dimension), markdown_code_span(strongest.segment),
          markdown_text(step.primary_metric), grouped_amount(strongest.delta_primary_metric_value),
          signed_two_decimals(strongest.delta_share_pp));
    }
  }
  out +=
      "\n### Follow-up strongest movers table\n\n"
      "| Depth | Scope | Grouped by | Strongest mover | Delta metric | Delta share |\n"
      "|---:|---|---|---|---:|---:|\n";
  for (size_t i = 1; i < records.steps.size(); ++i) {
    const DimensionComparison& step = records.steps[i];
    if (step.movers.empty()) continue;
    const SegmentDelta& strongest = step.movers.front();
    out +=
        base::fmt("| {} | {} | {} | {} | {} | {} pp |\n", step.depth, markdown_text(scope_label(step.scope)),
                  markdown_text(step.dimension), markdown_text(strongest.segment),
                  signed_grouped_amount(strongest.delta_primary_metric_value),
                  signed_two_decimals(strongest.delta_share_pp));
  }
  out += "\n";
  top_branches_table(out, records);
}

void coverage_block(base::TextSink& out, const InvestigationRecords& records) {
  const CoverageSummary& coverage = records.coverage;
  out += "## Coverage\n\n";
  const std::string metric =
      records.steps.empty() ? std::string("primary_metric") : records.steps.front().primary_metric;
  out += base::fmt("- Total delta ({}) = {} (abs {}).\n", markdown_code_span(metric),
                   signed_grouped_amount(coverage.top_level_total_delta),
                   grouped_amount(coverage.total_delta_abs));
  if (coverage.top_level_strongest_segment) {
    // The top-level comparison's coverage row holds its strongest mover's signed change.
    const bool offsets =
        !coverage.step_coverage.empty() &&
        offsets_total_delta(coverage.step_coverage.front().strongest_delta_primary_metric_value, coverage);
    if (std::isnan(coverage.top_level_strongest_explained_pct)) {
      out += base::fmt(
          "- Top-level strongest segment {} has a delta of {}, so its share of total delta is {}.\n",
          markdown_code_span(*coverage.top_level_strongest_segment), base::kNoFigure, base::kNoFigure);
    } else {
      out += base::fmt("- Top-level strongest segment {} {} {}% of total delta.\n",
                       markdown_code_span(*coverage.top_level_strongest_segment),
                       offsets ? "offsets" : "explains",
                       two_decimals(coverage.top_level_strongest_explained_pct));
    }
  }
  if (coverage.step_coverage.empty()) return;
  out +=
      "\n### Step coverage table\n\n"
      "| Step | Depth | Dimension | Strongest segment | Delta metric | Explained % of total | Residual abs "
      "after step |\n"
      "|---:|---:|---|---|---:|---:|---:|\n";
  for (const StepCoverage& row : coverage.step_coverage) {
    out += base::fmt("| {} | {} | {} | {} | {} | {} | {} |\n", row.step_index, row.depth,
                     markdown_text(row.dimension), markdown_text(row.strongest_segment),
                     signed_grouped_amount(row.strongest_delta_primary_metric_value),
                     percent_or_none(signed_explained_pct(row, coverage)),
                     grouped_amount(row.residual_delta_abs_after_step));
  }
  out += "\n";
}

// Whether the "#" at `hash` starts a code the graph's renderer decodes: "#", word characters and ";".
bool starts_mermaid_code(std::string_view text, std::size_t hash) {
  std::size_t i = hash + 1;
  while (i < text.size() && (base::is_ascii_alnum(text[i]) || text[i] == '_')) ++i;
  return i > hash + 1 && i < text.size() && text[i] == ';';
}

// A node label of the drill-down graph, shown as written. A mermaid viewer renders a label as
// HTML after turning every "#name;" or "#123;" into a character reference: so "<", ">" and "&"
// are given as such codes ("#lt;", "#gt;", "#amp;"), which show the character itself, and a "#"
// that would start a code as "#35;"; markup in a label is then text. A double quote would end the
// label and becomes a single quote. Control characters and bidirectional controls are shown as
// their escapes, and line breaks as spaces, as everywhere else in the report (`one_line_escaped`).
std::string mermaid_label(std::string_view text) {
  const std::string line = base::one_line_escaped(text);
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    switch (line[i]) {
      case '"':
        out += '\'';
        break;
      case '<':
        out += "#lt;";
        break;
      case '>':
        out += "#gt;";
        break;
      case '&':
        out += "#amp;";
        break;
      case '#':
        out += starts_mermaid_code(line, i) ? "#35;" : "#";
        break;
      default:
        out += line[i];
    }
  }
  return out;
}

void graph_block(base::TextSink& out, const BranchGraph& graph) {
  if (graph.nodes.empty()) return;
  // A graph without an edge is the top-level comparison alone: said in one line, not drawn.
  if (graph.edges.empty()) {
    out += "## Drill-down graph\n\n- No step was drilled into (see Why it stopped).\n\n";
    return;
  }
  out += "## Drill-down graph\n\n```mermaid\ngraph TD\n";
  for (const BranchNode& node : graph.nodes) {
    // Inside the code block nothing is markdown, but the graph's renderer reads the label.
    const std::string label = mermaid_label(
        base::fmt("d{} | {} | scope: {} | strongest: {}", node.depth, node.dimension, scope_label(node.scope),
                  node.strongest_segment ? *node.strongest_segment : std::string("(none)")));
    out += base::fmt("  N{}[\"{}\"]\n", node.step_index, label);
  }
  auto find_node = [&graph](const std::string& id) -> const BranchNode* {
    for (const BranchNode& node : graph.nodes) {
      if (node.id == id) return &node;
    }
    return nullptr;
  };
  for (const BranchEdge& edge : graph.edges) {
    const BranchNode* parent = find_node(edge.parent_id);
    const BranchNode* child = find_node(edge.child_id);
    if (parent == nullptr || child == nullptr) continue;
    out += base::fmt("  N{} -->|{}| N{}\n", parent->step_index, signed_two_decimals(edge.score_improvement),
                     child->step_index);
  }
  out += "```\n\n";
}

}  // namespace

void write_investigate_markdown(base::TextSink& out, const InvestigationRecords& records) {
  out += "# Investigation Report\n\n";
  out += base::fmt("- Question: {}\n", markdown_text(records.settings.question));
  out += base::fmt("- Mode: {}\n", options::name(records.mode));
  out += base::fmt("- Base input: {}\n", markdown_text(records.base_label));
  out += base::fmt("- New input: {}\n", markdown_text(records.new_label));
  out += "\n";

  if (!records.steps.empty()) top_level_finding(out, records);
  follow_up_findings(out, records);
  coverage_block(out, records);
  graph_block(out, records.graph);

  // The stop reason, the next question and the decisions are the search's sentences, which name
  // dimensions and segments as they are (and, with the model planner, carry its reasons).
  out +=
      base::fmt("## Why it stopped\n\n- {}\n",
                markdown_text(records.stopping_reason ? *records.stopping_reason : std::string("stopped")));
  // A mover is placed by the comparison it belongs to, its scope and dimension, as the follow-up
  // findings, the graph and the trace place a step: the report numbers no step.
  for (const NotDrilledMover& m : records.not_drilled) {
    TM_CHECK_MSG(m.step_index < records.steps.size(), "a mover not drilled belongs to an executed step");
    const DimensionComparison& step = records.steps[m.step_index];
    out += base::fmt("- Not drilled: {} in scope {} grouped by {}: {}\n", markdown_code_span(m.segment),
                     base::markdown_text_in_brackets(scope_label(step.scope)),
                     markdown_code_span(step.dimension), markdown_text(m.reason));
  }
  out += "\n";
  out +=
      base::fmt("## Recommended next question\n\n- {}\n\n", markdown_text(records.recommended_next_question));
  out += "## Decision trace\n\n";
  for (const DecisionTraceEntry& entry : records.trace) {
    out +=
        base::fmt("- depth={} action={} scope={} decision={}\n", entry.depth, markdown_text(entry.action),
                  base::markdown_text_in_brackets(scope_label(entry.scope)), markdown_text(entry.decision));
  }
}

}  // namespace tallowmere::investigate
