// One turn of the language-model planner of investigate: show the model the question, the
// dimensions it may use, the steps executed so far, the strongest result of the last step and the
// run's limits; ask for exactly one JSON action; pick the action out of the reply (planner_reply.h);
// and return the first one that validation accepts.
//
// Callers may rely on:
//   - a failure of the client is thrown unchanged; the planner's own failures are
//     "llm output missing parseable JSON object", "failed to parse llm planner JSON: {reader's
//     message}" and "no valid llm action candidate: {up to three reasons joined by " | "}";
//   - with --verbose or --trace one "[planner] raw {source} action={reply}" line is handed to
//     `print`, the reply shown on one line and cut to 320 bytes; nothing else is printed;
//   - nothing survives a turn.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "factor_cli/investigate/planner_reply.h"
#include "factor_cli/investigate/planner_validation.h"
#include "factor_cli/investigate/records.h"
#include "factor_cli/investigate/search.h"
#include "factor_cli/options/options.h"
#include "llm/client.h"

namespace tallowmere::investigate {

// The payload shown to the model, pretty-printed JSON with sorted keys: available_dimensions,
// constraints, history, last_result and question. Dimension names, scope values and segment
// labels are written bounded (prompt_records.h), the question as it is.
std::string render_planner_payload(const options::InvestigateArgs& settings,
                                   const std::vector<std::string>& dimensions,
                                   const std::vector<DimensionComparison>& steps, size_t current_depth,
                                   bool is_csv);

// The reply on one line for the "[planner] raw" trace: carriage returns as spaces, line feeds as
// the two characters "\n", cut to 317 bytes (on a character boundary) plus "..." when longer than
// 320 bytes.
std::string planner_reply_for_trace(std::string_view reply);

inline constexpr std::string_view kPlannerSystemPrompt =
    "You are an analysis planner for Tallowmere. Choose exactly one action: analyze_compare, drill_down, or "
    "stop. "
    "Return only valid JSON. Never invent dimensions or metrics. If required_metric is present, use exactly "
    "that "
    "metric name or omit params.metric. Do not abbreviate metric names (for example revenue is not "
    "revenue_usd). "
    "Use previous results and prefer the strongest valid driver.";

// One planner turn (see above). `source_label` names the client in the trace line ("primary" or
// "local_fallback").
// `hierarchy`: how the dimensions nest, which the validation of its actions reads.
PlannedStep plan_with_llm(llm::LlmClient& client, const options::InvestigateArgs& settings,
                          const std::vector<std::string>& dimensions,
                          const std::vector<DimensionComparison>& steps, size_t current_depth, bool is_csv,
                          std::string_view source_label, const ProgressSink& print,
                          const DimensionHierarchy& hierarchy = DimensionHierarchy{});

// One line of at most 180 bytes out of a multi-line failure text: the first line that mentions an
// error ("error", "failed", "invalid" or "unknown", ASCII case ignored), else the first line that
// is not local-runtime log chatter, else the last line; "unknown error" for a blank text.
std::string summarize_llm_stderr(std::string_view text);

}  // namespace tallowmere::investigate
