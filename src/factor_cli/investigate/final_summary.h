// The final summary of an investigation under the language-model planner: two to four short lines
// from a model, kept only when they stick to the investigation's own figures.
//
// The model sees the question, the executed steps, the decision trace and the stop reason as one
// JSON document, their labels and texts bounded (prompt_records.h). Its reply is cleaned line by
// line (echoed prompts, JSON, shell commands, duplicates and lines without enough words are
// dropped) and the result is accepted only when it does not look cut off, echoes nothing, writes
// no number with more than two decimals and every number it writes lies within the grounding
// tolerance of a figure the reports print (those of the steps, the top-level totals and
// concentration, the coverage, the branch graph and the strongest mover of every dimension), of
// the stop reason as the model was shown it, or of the constants 1 and 5.
//
// Callers may rely on:
//   - a failure of the client is thrown unchanged; a reply that cleans to nothing fails with
//     "llm final summary was empty", one that fails a check with "llm final summary failed
//     quality checks", both as `SummaryRejected`, whose `reason` says why in a short clause
//     ("its last line looks cut off", "numbers not found among the investigation's figures:
//     12.5, 7"; numbers named as the summary writes them);
//   - nothing is printed and nothing survives a call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "factor_cli/investigate/records.h"
#include "llm/client.h"

namespace tallowmere::investigate {

// What the reports print beside the steps, built by the run from them before it asks for the
// summary: the coverage, the branch graph and the strongest mover of every dimension.
struct ReportFigures {
  CoverageSummary coverage;
  BranchGraph graph;
  std::vector<DimensionTopMover> major_global_changes;
};

// The figures a summary may cite, every figure the reports print: per step its depth, record
// counts, segment count and record-share concentration, then per mover its counts, shares, metric
// values and the sizes of its changes; the top-level finding's totals (of the movers it lists and
// of every segment), its metric-share concentration and the metric shares of its largest
// segments; the coverage (totals, explained shares, residuals), the graph's scores and the
// strongest mover of every dimension; then the numbers written in the stop reason; then 1 and 5.
std::vector<double> collect_investigation_fact_numbers(const std::vector<DimensionComparison>& steps,
                                                       const ReportFigures& report,
                                                       std::string_view stop_reason);

inline constexpr std::string_view kSummarySystemPrompt =
    "Summarize investigation findings. Use only provided facts. Do not invent numbers. Use at most 2 decimal "
    "places. Do not output commands or code.";

// At most four cleaned lines of the reply, joined by line feeds (empty when none survives).
std::string clean_summary_reply(std::string_view reply, std::string_view question);

// Why a cleaned, non-empty summary fails the cut-off, echo, decimals and grounding checks, or
// nothing when it passes them.
std::optional<std::string> summary_check_failure(std::string_view summary, const std::vector<double>& facts);

// A model reply that was turned down: its message is the error's, `reason` the clause above.
class SummaryRejected : public base::Error {
 public:
  SummaryRejected(std::string message, std::string reason)
      : base::Error(std::move(message)), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

std::string summarize_investigation_with_llm(llm::LlmClient& client, std::string_view question,
                                             const std::vector<DimensionComparison>& steps,
                                             const std::vector<DecisionTraceEntry>& trace,
                                             const ReportFigures& report, std::string_view stop_reason);

}  // namespace tallowmere::investigate
