// The action of a language-model planner's reply: reading one action from JSON text, and picking
// the action out of a whole reply (a turn of the planner is planner_exchange.h).
//
// Models wrap their JSON in prose or code fences and sometimes give an example before the real
// answer, so the reply is read as one action first and otherwise every balanced "{...}" in it is
// a candidate; candidates are validated from the last one in the reply backwards.
#pragma once

#include <functional>
#include <string_view>

#include "factor_cli/investigate/planner_validation.h"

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

}  // namespace tallowmere::investigate
