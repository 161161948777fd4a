/*
 * Makes prompt copies of the investigation's records in which each text taken from the data passes
 * through prompt_json_text, while numbers and all other fields are copied as they are. Steps and
 * trace entries reuse scope_for_prompt for their scopes.
 */
#include "factor_cli/investigate/prompt_records.h"

#include "base/prompt_text.h"

namespace tallowmere::investigate {

using base::prompt_json_text;

std::vector<std::string> texts_for_prompt(const std::vector<std::string>& texts) {
  std::vector<std::string> shown;
  shown.reserve(texts.size());
  for (const std::string& text : texts) shown.push_back(prompt_json_text(text));
  return shown;
}

Scope scope_for_prompt(const Scope& scope) {
  Scope shown;
  shown.reserve(scope.size());
  for (const ScopePair& pair : scope)
    shown.push_back(ScopePair{prompt_json_text(pair.dimension), prompt_json_text(pair.value)});
  return shown;
}

std::vector<DimensionComparison> steps_for_prompt(const std::vector<DimensionComparison>& steps) {
  // Copying the whole step keeps its counts, shares, totals and the movers' figures; only the
  // texts below are replaced.
  std::vector<DimensionComparison> shown = steps;
  for (DimensionComparison& step : shown) {
    step.dimension = prompt_json_text(step.dimension);
    step.scope = scope_for_prompt(step.scope);
    step.primary_metric = prompt_json_text(step.primary_metric);
    // Of a mover only its segment label is text.
    for (SegmentDelta& mover : step.movers) mover.segment = prompt_json_text(mover.segment);
  }
  return shown;
}

std::vector<DecisionTraceEntry> trace_for_prompt(const std::vector<DecisionTraceEntry>& trace) {
  std::vector<DecisionTraceEntry> shown = trace;
  for (DecisionTraceEntry& entry : shown) {
    entry.decision = prompt_json_text(entry.decision);
    entry.scope = scope_for_prompt(entry.scope);
    // An unset stopping reason stays unset; only a present one is bounded.
    if (entry.stopping_reason) entry.stopping_reason = prompt_json_text(*entry.stopping_reason);
  }
  return shown;
}

}  // namespace tallowmere::investigate
