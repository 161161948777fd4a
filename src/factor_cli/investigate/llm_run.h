// The investigate command under the language-model planner (--planner llm).
//
// The run shares the deterministic run's machinery (routing, inputs, dimensions, the comparison
// step, coverage, the branch graph and both reports) but replaces the drill-down search by planner
// turns: at each depth a model chooses one action, a local model is asked when the cloud model
// fails, and a deterministic action is used when no model gives a valid one. Every executed
// comparison must meet the absolute-delta and score-improvement thresholds; the first that does
// not ends the loop. A model-written final summary, checked against the run's figures, closes the
// reports (the deterministic summary text stands in when no model gives an acceptable one).
//
// Callers may rely on:
//   - planner and summary failures never end the run; with --verbose or --trace planner failures
//     show in the "[planner] ..." progress lines, and a planner failure is always folded into the
//     reason of the deterministic step that replaced it; a summary reply that fails the checks
//     is named in a "Warning: ..." line on standard error (one line per run; a failed summary
//     call is not named);
//   - errors of the inputs, dimensions and comparisons end the run with their own messages before
//     anything is written;
//   - the reports are the deterministic run's plus a "## Final summary" section of "- " bullets
//     in the markdown and the JSON keys "final_summary", "planner" and "planner_backend".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "factor_cli/investigate/comparison.h"
#include "factor_cli/investigate/final_summary.h"
#include "factor_cli/investigate/records.h"
#include "factor_cli/investigate/search.h"
#include "factor_cli/options/options.h"
#include "llm/client.h"

namespace tallowmere::investigate {

// The planner's model from TALLOWMERE_PLANNER_LOCAL_MODEL, else TALLOWMERE_LOCAL_MODEL: the first
// that is set, valid UTF-8 and not blank, trimmed.
std::optional<std::string> planner_local_model_from_env();

// Of the movers of `step`, the first whose segment is not exactly "(blank)"; none when the step
// grouped by several columns (its segments are groups of several dimensions).
const SegmentDelta* first_plain_segment(const DimensionComparison& step,
                                        const std::vector<const SegmentDelta*>& movers);

// What the planner turns leave: the steps, and when at some turn no model could be run at all
// (the program missing or failing, no reply), one warning line (no line feed) saying so, since
// the reports then hold the deterministic planner's steps under the language-model planner's name:
// "Warning: the planner model could not be run ({failure}); the deterministic planner took every
// step", or "... could not be run at {n} of {m} steps ({failure}); the deterministic planner took
// those", the failure being the first such turn's in one line (`summarize_llm_stderr`). Replies
// the planner turned down are no such failure: the trace and the progress lines show them.
struct PlannerTurns {
  FinishedSteps finished;
  std::optional<std::string> warning;
};

// The planner turns for depths 0 .. max_depth - 1. `dimensions` is the list the planner may use;
// `top_dimension` and `drill_dimensions` feed the deterministic fallback. `fallback` may be null.
// `progress` receives every "[planner]" line; the caller decides whether they are shown.
PlannerTurns run_planner_loop(const options::InvestigateArgs& settings, const ComparisonInputs& inputs,
                              options::InvestigateMode mode, const std::string& top_dimension,
                              const std::vector<std::string>& drill_dimensions,
                              const std::vector<std::string>& dimensions, llm::LlmClient& primary,
                              llm::LlmClient* fallback, const ProgressSink& progress);

// The summary of the reports and, when a model's reply was turned down, one warning line (no line
// feed) saying whose reply it was, what replaced it and why: "Warning: the model's final summary
// was replaced by the deterministic summary: numbers not found among the investigation's figures:
// 12.5"; when the local fallback model's reply was turned down too, "; so was the local fallback
// model's: {why}" follows.
struct FinalSummary {
  std::string text;
  std::optional<std::string> warning;
};

// The model's summary (the primary client, then the fallback client), or the deterministic
// summary text when neither gives an acceptable one. A model's summary may cite every figure the
// reports print: those of the steps and those of `report`.
FinalSummary final_summary_text(llm::LlmClient& primary, llm::LlmClient* fallback,
                                const std::string& question, const std::vector<DimensionComparison>& steps,
                                const std::vector<DecisionTraceEntry>& trace, const ReportFigures& report,
                                const std::string& stop_reason, const std::string& next_question);

// The markdown report's closing section: "\n## Final summary\n\n" and one "- {line}\n" per
// non-blank line of the summary, trimmed.
std::string final_summary_markdown(const std::string& summary);

// The whole run, given the merged settings (the question already checked). Throws base::Error.
void run_investigate_llm(options::InvestigateArgs settings);

}  // namespace tallowmere::investigate
