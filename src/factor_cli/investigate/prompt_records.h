// The investigation's records as a model's prompt shows them.
//
// The planner's payload and the final summary's facts document carry the executed comparisons
// and the planner's decisions as JSON. Their texts come from the data (a dimension is a column
// name, a segment or a scope value a cell, a decision or a stop reason may quote one) and may be
// of any length: a 140 KB label would make the prompt too long for the model program to receive.
// These copies hold every such text in the bounded form of base/prompt_text.h (`prompt_json_text`:
// the JSON writer escapes the rest), with every figure unchanged; the records themselves, and the
// reports written from them, keep the texts whole.
//
// Callers may rely on: a text of at most `base::kPromptTextBytes` bytes is copied unchanged, so an
// ordinary investigation's prompts are those of its records; nothing here fails.
#pragma once

#include <string>
#include <vector>

#include "factor_cli/investigate/records.h"

namespace tallowmere::investigate {

std::vector<std::string> texts_for_prompt(const std::vector<std::string>& texts);
Scope scope_for_prompt(const Scope& scope);
std::vector<DimensionComparison> steps_for_prompt(const std::vector<DimensionComparison>& steps);
std::vector<DecisionTraceEntry> trace_for_prompt(const std::vector<DecisionTraceEntry>& trace);

}  // namespace tallowmere::investigate
