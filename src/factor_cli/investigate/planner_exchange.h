// One turn of the language-model planner of investigate: show the model the question, the
// dimensions it may use, the steps executed so far, the strongest result of the last step and the
// run's limits; ask for exactly one JSON action; pick the action out of the reply; and return the
// first one that validation accepts.
//
// Models wrap their JSON in prose or code fences and sometimes give an example before the real
// answer, so the reply is read as one action first and otherwise every balanced "{...}" in it is
// a candidate; candidates are validated from the last one in the reply backwards.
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

#include "factor_cli/investigate/planner_validation.h"
#include "factor_cli/investigate/records.h"
#include "factor_cli/investigate/search.h"
#include "factor_cli/options/options.h"
#include "llm/client.h"

namespace tallowmere::investigate {

// One action read from JSON text: an object with the keys action (required), reason and params
// (metric, group_by, filters), or an array of the three fields in that order; null counts as
// absent, undeclared keys are skipped, and anything after the value but white space fails. Throws
// the JSON reader's message (which names the field or expected type, with line and column).
LlmPlannerAction read_planner_action(std::string_view text);

// The step of a reply: the whole reply (trimmed) read as one action, or else every balanced
// object of the reply that reads as an action, tried from the last one in the reply backwards;
// the first that `validate` returns a step for is the answer (`validate` throws `base::Error` to
// reject). A balanced object runs from any "{" (one inside a string or inside an earlier object
// included) to its closing brace; braces inside JSON strings do not count, and a backslash inside
// a string escapes the next character. Fails with "llm output missing parseable JSON object" (no
// balanced object), "failed to parse llm planner JSON: {}" (the reader's message for the last
// object, none reading as an action) or "no valid llm action candidate: {}" (the latest three
// rejections, latest first, one line each, joined by " | "). Each object is looked at once, so the
// cost stays near the reply's length however deeply its objects nest, and the memory it holds at
// once is a few bytes per byte of the reply (beyond what the action read holds itself: its texts
// and lists). Replies must be shorter than 4 GiB (the model clients keep 16 MiB at most).
PlannedStep choose_planner_action(std::string_view reply,
                                  const std::function<PlannedStep(const LlmPlannerAction&)>& validate);

// The payload shown to the model, pretty-printed JSON with sorted keys: available_dimensions,
// constraints, history, last_result and question.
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
PlannedStep plan_with_llm(llm::LlmClient& client, const options::InvestigateArgs& settings,
                          const std::vector<std::string>& dimensions,
                          const std::vector<DimensionComparison>& steps, size_t current_depth, bool is_csv,
                          std::string_view source_label, const ProgressSink& print);

// One line of at most 180 bytes out of a multi-line failure text: the first line that mentions an
// error ("error", "failed", "invalid" or "unknown", ASCII case ignored), else the first line that
// is not local-runtime log chatter, else the last line; "unknown error" for a blank text.
std::string summarize_llm_stderr(std::string_view text);

}  // namespace tallowmere::investigate
