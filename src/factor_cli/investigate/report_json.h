// The investigation JSON report: everything a run compared, decided and concluded, as one
// pretty-printed JSON object. explain-analyze reads it back and recognises it by its "steps" key,
// so the layout is an external format.
//
// Callers may rely on:
//   - every object, the records included, has its keys in ascending byte order; unsigned counts
//     are integers, floats use the program's JSON number layout (non-finite values as null),
//     absent optional texts are null, and a scope is an array of [dimension, value] arrays;
//   - "config" repeats the resolved settings (not what detection found): the option lists as
//     resolved, and "metric" only when --metric (or the configuration) gave it;
//   - building the text cannot fail on ordinary data.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "factor_cli/investigate/records.h"
#include "factor_cli/options/options.h"

namespace tallowmere::base {
class JsonWriter;
class TextSink;
}  // namespace tallowmere::base

namespace tallowmere::investigate {

// Everything the two reports of a run show.
struct InvestigationRecords {
  options::InvestigateArgs settings;  // resolved
  options::InvestigateMode mode = options::InvestigateMode::ChangeDrivers;
  bool is_csv = true;
  std::string base_label;
  std::string new_label;
  std::vector<DimensionComparison> steps;  // execution order, the top-level comparison first
  std::vector<DimensionTopMover> major_global_changes;
  CoverageSummary coverage;
  BranchGraph graph;
  std::vector<DecisionTraceEntry> trace;
  std::optional<std::string> stopping_reason;
  std::vector<NotDrilledMover> not_drilled;
  std::string recommended_next_question;
  // Runs under the language-model planner add the planner's back end ("local" or "bedrock") and
  // the final summary to the JSON report.
  struct LlmPlanner {
    std::string backend;
    std::string final_summary;
  };
  std::optional<LlmPlanner> llm_planner;
};

// The report's parts that the model planner's payload and the final summary's facts show too.
void write_scope(base::JsonWriter& out, const Scope& scope);
void write_dimension_comparison(base::JsonWriter& out, const DimensionComparison& c);
void write_trace_entry(base::JsonWriter& out, const DecisionTraceEntry& e);

// The whole report (its eleven keys, fourteen under the language-model planner), pretty-printed with a
// two-space indent, no line break at the end.
void write_investigate_json(base::TextSink& out, const InvestigationRecords& r);

}  // namespace tallowmere::investigate
