/*
 * Turns a run's investigation records into one pretty-printed JSON object, all written through a
 * single base::JsonWriter that every helper receives by reference. write_investigate_json opens
 * the top-level object and hands the writer to the helpers for the branch graph, coverage, global
 * movers, steps and trace in turn. Each helper opens and closes its own object or array, so each
 * begin is matched by an end before finish runs. Within every object the keys are written in
 * ascending byte order, and optional blocks are placed at the point that order gives them.
 */
#include "factor_cli/investigate/report_json.h"

#include "base/json_writer.h"

namespace tallowmere::investigate {

// Writes a value only, with no key, so callers emit the key first. An empty scope gives [] and
// pairs keep the scope's own order.
void write_scope(base::JsonWriter& out, const Scope& scope) {
  out.begin_array();
  // Each pair becomes a two-element inner array, e.g. {{"region","North"}} gives
  // [["region","North"]].
  for (const ScopePair& pair : scope) out.begin_array().string(pair.dimension).string(pair.value).end_array();
  out.end_array();
}

// One comparison step, with keys in byte order from "base_records" to
// "top5_concentration_new_pct". The step's totals are not written. The movers are delegated to
// analysis::write_segment_delta, one value per mover.
void write_dimension_comparison(base::JsonWriter& out, const DimensionComparison& c) {
  out.begin_sorted_object();
  out.field("base_records", c.base_records);
  out.field("depth", c.depth);
  out.field("dimension", c.dimension);
  // "movers" sorts between "dimension" and "new_records", so the array is opened here rather than
  // after the scalar fields.
  out.key("movers").begin_array();
  for (const SegmentDelta& m : c.movers) analysis::write_segment_delta(out, m);
  out.end_array();
  out.field("new_records", c.new_records);
  out.field("primary_metric", c.primary_metric);
  // The key has to precede write_scope, which writes only the array value.
  out.key("scope");
  write_scope(out, c.scope);
  out.field("segment_count", c.segment_count);
  out.field("top1_concentration_base_pct", c.top1_concentration_base_pct);
  out.field("top1_concentration_delta_pp", c.top1_concentration_delta_pp);
  out.field("top1_concentration_new_pct", c.top1_concentration_new_pct);
  out.field("top5_concentration_base_pct", c.top5_concentration_base_pct);
  out.field("top5_concentration_delta_pp", c.top5_concentration_delta_pp);
  out.field("top5_concentration_new_pct", c.top5_concentration_new_pct);
  out.end_object();
}

// One decision-trace entry, with keys in byte order. The scope goes through write_scope, as in a
// step, so both read alike.
void write_trace_entry(base::JsonWriter& out, const DecisionTraceEntry& e) {
  out.begin_sorted_object();
  out.field("action", e.action);
  out.field("decision", e.decision);
  out.field("depth", e.depth);
  out.key("scope");
  write_scope(out, e.scope);
  out.field("stopping_reason", e.stopping_reason);
  out.end_object();
}

namespace {

// Used only by write_investigate_json. The chained calls rely on begin_sorted_object and field
// returning the writer.
void write_dimension_top_mover(base::JsonWriter& out, const DimensionTopMover& m) {
  out.begin_sorted_object()
      .field("delta_primary_metric_value", m.delta_primary_metric_value)
      .field("delta_share_pp", m.delta_share_pp)
      .field("dimension", m.dimension)
      .field("primary_metric", m.primary_metric)
      .field("score", m.score)
      .field("segment", m.segment)
      .end_object();
}

// "step_coverage" sorts before the "top_level_*" and "total_delta_abs" keys, so the per-step array
// is written first and the run-wide figures follow.
void write_coverage(base::JsonWriter& out, const CoverageSummary& c) {
  out.begin_sorted_object();
  out.key("step_coverage").begin_array();
  for (const StepCoverage& s : c.step_coverage) {
    out.begin_sorted_object();
    out.field("depth", s.depth);
    out.field("dimension", s.dimension);
    out.field("residual_delta_abs_after_step", s.residual_delta_abs_after_step);
    out.key("scope");
    write_scope(out, s.scope);
    out.field("step_index", s.step_index);
    out.field("strongest_delta_primary_metric_value", s.strongest_delta_primary_metric_value);
    out.field("strongest_delta_share_pp", s.strongest_delta_share_pp);
    out.field("strongest_explained_pct_of_total_delta", s.strongest_explained_pct_of_total_delta);
    out.field("strongest_segment", s.strongest_segment);
    out.end_object();
  }
  out.end_array();
  out.field("top_level_base_total", c.top_level_base_total);
  out.field("top_level_new_total", c.top_level_new_total);
  out.field("top_level_strongest_delta_abs", c.top_level_strongest_delta_abs);
  out.field("top_level_strongest_explained_pct", c.top_level_strongest_explained_pct);
  out.field("top_level_strongest_segment", c.top_level_strongest_segment);
  out.field("top_level_total_delta", c.top_level_total_delta);
  out.field("total_delta_abs", c.total_delta_abs);
  out.end_object();
}

// "edges" sorts before "nodes", so edges are written first. An edge refers to nodes only through
// parent_id and child_id, which match the nodes' "id" values.
void write_branch_graph(base::JsonWriter& out, const BranchGraph& g) {
  out.begin_sorted_object();
  out.key("edges").begin_array();
  for (const BranchEdge& e : g.edges) {
    out.begin_sorted_object()
        .field("child_id", e.child_id)
        .field("parent_id", e.parent_id)
        .field("score_improvement", e.score_improvement)
        .end_object();
  }
  out.end_array();
  out.key("nodes").begin_array();
  for (const BranchNode& n : g.nodes) {
    out.begin_sorted_object();
    out.field("depth", n.depth);
    out.field("dimension", n.dimension);
    out.field("id", n.id);
    out.field("primary_metric", n.primary_metric);
    out.key("scope");
    write_scope(out, n.scope);
    out.field("score", n.score);
    out.field("step_index", n.step_index);
    out.field("strongest_delta_primary_metric_value", n.strongest_delta_primary_metric_value);
    out.field("strongest_delta_share_pp", n.strongest_delta_share_pp);
    out.field("strongest_segment", n.strongest_segment);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

}  // namespace

// The key order below is the report's layout. A new top-level key must be inserted at its
// byte-order position, between the neighbours it sorts between.
void write_investigate_json(base::TextSink& text, const InvestigationRecords& r) {
  const options::InvestigateArgs& s = r.settings;
  // Every helper appends to this one writer, which sends its text to `text`.
  base::JsonWriter out(text, base::JsonStyle::Pretty);
  out.begin_sorted_object();
  out.key("branch_graph");
  write_branch_graph(out, r.graph);

  out.key("config").begin_sorted_object();
  out.key("dimensions").strings(s.dimensions);
  out.key("drill_fields").strings(s.drill_fields);
  out.field("max_branches", s.max_branches);
  out.field("max_depth", s.max_depth);
  out.field("metric", s.metric);
  out.field("min_contribution", s.min_contribution);
  out.field("min_delta_abs", s.min_delta_abs);
  out.field("min_score_improvement", s.min_score_improvement);
  out.field("min_slice_rows", s.min_slice_rows);
  out.field("top_movers", s.top_movers);
  out.end_object();

  out.key("coverage");
  write_coverage(out, r.coverage);
  // Appears only under the language-model planner. Its place here keeps byte order, since
  // "final_summary" sorts between "coverage" and "input".
  if (r.llm_planner) out.field("final_summary", r.llm_planner->final_summary);

  out.key("input").begin_sorted_object();
  out.field("base", r.base_label);
  // A records run without CSV inputs reports "artifacts_json". The test NullsAndDetectedDimensions
  // checks this for is_csv false.
  out.field("kind", r.is_csv ? "datasets_csv" : "artifacts_json");
  out.field("new", r.new_label);
  out.end_object();

  out.key("major_global_changes").begin_array();
  for (const DimensionTopMover& m : r.major_global_changes) write_dimension_top_mover(out, m);
  out.end_array();

  out.field("mode", options::name(r.mode));
  // Written only when the search passed over one of the first movers of a step.
  if (!r.not_drilled.empty()) {
    out.key("not_drilled").begin_array();
    for (const NotDrilledMover& m : r.not_drilled) {
      out.begin_sorted_object()
          .field("reason", m.reason)
          .field("segment", m.segment)
          .field("step_index", static_cast<uint64_t>(m.step_index))
          .end_object();
    }
    out.end_array();
  }
  // "planner" and "planner_backend" sort after "not_drilled" and before "question", so they are
  // written here rather than next to final_summary.
  if (r.llm_planner) {
    out.field("planner", "llm");
    out.field("planner_backend", r.llm_planner->backend);
  }
  out.field("question", s.question);
  out.field("recommended_next_question", r.recommended_next_question);

  out.key("steps").begin_array();
  for (const DimensionComparison& c : r.steps) write_dimension_comparison(out, c);
  out.end_array();

  out.field("stopping_reason", r.stopping_reason);

  out.key("trace").begin_array();
  for (const DecisionTraceEntry& e : r.trace) write_trace_entry(out, e);
  out.end_array();
  out.end_object();
  // Called once the outermost object is closed. The header states that no trailing line break
  // follows.
  out.finish();
}

}  // namespace tallowmere::investigate
