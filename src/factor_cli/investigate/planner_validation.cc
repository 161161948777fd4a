#include "factor_cli/investigate/planner_validation.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/utf8.h"
#include "factor_cli/investigate/comparison.h"
#include "factor_cli/investigate/coverage.h"

namespace tallowmere::investigate {

namespace {

std::string_view canned_reason(std::string_view action_name) {
  if (action_name == "analyze_compare") return "planner selected top-level comparison";
  if (action_name == "drill_down") return "planner selected drill-down from prior top mover";
  if (action_name == "stop") return "planner selected stop";
  return "planner decision";
}

// "_" becomes a space, then white-space runs become single spaces (none at either end).
std::string normalise_reason(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  std::string out;
  bool pending_space = false;
  const std::string_view view(spaced);
  for (size_t pos = 0; pos < view.size();) {
    const size_t start = pos;
    const char32_t cp = base::decode_next(view, pos);
    if (base::is_white_space(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(view.substr(start, pos - start));
  }
  return out;
}

// Reasons that say nothing about this decision ("previous result ...", "too shallow", ...).
bool is_generic_reason(std::string_view normalised) {
  const std::string lower = base::ascii_lower(normalised);
  if (lower.size() < 8 || lower == "previousresult" || lower.starts_with("previous result") ||
      lower == "strongest valid driver") {
    return true;
  }
  for (std::string_view phrase :
       {"not strong enough", "too shallow", "at max depth", "results are weak", "result is weak",
        "result is null", "results are empty", "no strong drivers"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string planned_reason(const LlmPlannerAction& action, std::string_view action_name) {
  const std::string raw = action.reason.value_or("llm planner decision");
  const std::string_view trimmed = base::trim(raw);
  if (trimmed.empty()) return std::string(canned_reason(action_name));
  std::string normalised = normalise_reason(trimmed);
  if (is_generic_reason(normalised)) return std::string(canned_reason(action_name));
  return normalised;
}

std::string normalise_metric(std::string_view text) {
  return keep_ascii_alphanumeric(base::ascii_lower(text));
}

// The spellings of the run's metric a model may use: the name itself, without a unit or kind
// suffix (_usd, _amount, _pct, _rate, _ratio), or its part before the first "_".
std::vector<std::string> accepted_metric_forms(std::string_view metric) {
  const std::string m = base::ascii_lower(metric);
  std::vector<std::string> raw{m};
  for (std::string_view suffix : {"_usd", "_amount", "_pct", "_rate", "_ratio"}) {
    if (m.ends_with(suffix)) raw.push_back(m.substr(0, m.size() - suffix.size()));
  }
  if (const size_t cut = m.find('_'); cut != std::string::npos) raw.push_back(m.substr(0, cut));
  std::vector<std::string> forms;
  for (const std::string& r : raw) {
    std::string form = normalise_metric(r);
    if (!form.empty()) forms.push_back(std::move(form));
  }
  return forms;
}

void check_metric(const LlmPlannerAction& action, const options::InvestigateArgs& settings) {
  if (!action.params || !action.params->metric) return;
  const std::string& asked = *action.params->metric;
  const auto rejected = [&] {
    return base::Error(
        base::fmt("llm requested metric '{}' but metric override is not supported in v1", asked));
  };
  if (!settings.metric) throw rejected();
  const std::string normalised = normalise_metric(asked);
  if (normalised.empty()) return;
  const std::vector<std::string> forms = accepted_metric_forms(*settings.metric);
  if (std::find(forms.begin(), forms.end(), normalised) == forms.end()) throw rejected();
}

const std::string* matching_dimension(const std::vector<std::string>& dimensions, std::string_view name) {
  for (const std::string& d : dimensions) {
    if (base::equals_ignore_ascii_case(d, name)) return &d;
  }
  return nullptr;
}

// The filters as (dimension as spelled in the available list, trimmed value) pairs, in the order
// of the available dimensions.
Scope filter_pairs(const LlmPlannerAction& action, const std::vector<std::string>& dimensions) {
  Scope pairs;
  if (!action.params || !action.params->filters) return pairs;
  const auto& filters = *action.params->filters;
  for (const auto& [key, value] : filters) {
    if (matching_dimension(dimensions, key) == nullptr) {
      throw base::Error(base::fmt("llm filter uses unknown dimension '{}'", key));
    }
  }
  for (const std::string& dimension : dimensions) {
    const auto it = std::find_if(filters.begin(), filters.end(), [&](const auto& f) {
      return base::equals_ignore_ascii_case(f.first, dimension);
    });
    if (it == filters.end()) continue;
    const std::string_view value = base::trim(it->second);
    if (value.empty()) throw base::Error(base::fmt("llm filter for '{}' is blank", dimension));
    pairs.push_back(ScopePair{dimension, std::string(value)});
  }
  return pairs;
}

base::Error repeated_path_error(std::string_view dimension, const Scope& scope) {
  return base::Error(base::fmt("llm repeated a previously executed path (dimension='{}' scope={})", dimension,
                               scope_label(scope)));
}

// The filter pairs combined with the scope of the last executed step.
Scope merge_with_prior_scope(const Scope& pairs, const std::vector<DimensionComparison>& steps) {
  const Scope prior = steps.empty() ? Scope{} : steps.back().scope;
  if (prior.empty()) return pairs;
  // A comparison without filters after a drilled step goes back to the global scope (and is then
  // turned into a drill-down from the last step's strongest mover).
  if (pairs.empty()) return Scope{};
  for (const ScopePair& p : prior) {
    const auto it = std::find_if(pairs.begin(), pairs.end(), [&](const ScopePair& f) {
      return base::equals_ignore_ascii_case(f.dimension, p.dimension);
    });
    if (it != pairs.end() && it->value != p.value) {
      throw base::Error(base::fmt("llm scope conflicts with prior scope on {} ('{}' vs '{}')", p.dimension,
                                  p.value, it->value));
    }
  }
  if (scope_includes(pairs, prior)) return pairs;
  return merge_scope_pairs(prior, pairs);
}

bool scope_fixes_dimension(const Scope& scope, std::string_view dimension) {
  return std::any_of(scope.begin(), scope.end(), [&](const ScopePair& p) {
    return base::equals_ignore_ascii_case(p.dimension, dimension);
  });
}

// The dimensions a scope fixes, in its order.
std::vector<std::string> fixed_dimensions(const Scope& scope) {
  std::vector<std::string> names;
  for (const ScopePair& p : scope) names.push_back(p.dimension);
  return names;
}

// Whether the scope leaves the dimension one value (DimensionHierarchy::settled).
bool scope_settles(const Scope& scope, std::string_view dimension, const DimensionHierarchy& hierarchy) {
  return hierarchy.settled(fixed_dimensions(scope), dimension);
}

// What the validation knows besides the action: the available dimensions, the executed steps and
// how the dimensions nest.
struct Known {
  const std::vector<std::string>& dimensions;
  const std::vector<DimensionComparison>& steps;
  const DimensionHierarchy& hierarchy;

  std::optional<std::string> next_dimension(std::string_view action_name, const Scope& scope) const {
    return next_drill_dimension(action_name, steps, dimensions, scope, hierarchy);
  }
};

// The drill into the last step's strongest usable mover by the next unused dimension, unless there
// is no such drill, its dimension would split nothing or its path was already executed.
std::optional<PlannedStep> unexplored_drill(const Known& known, std::string reason) {
  std::optional<Scope> scope = next_drill_scope(known.steps);
  if (!scope) return std::nullopt;
  std::optional<std::string> dimension = known.next_dimension("drill_down", *scope);
  if (!dimension || scope_settles(*scope, *dimension, known.hierarchy) ||
      is_repeated_path(known.steps, *dimension, *scope)) {
    return std::nullopt;
  }
  return PlannedStep{PlannedAction::DrillDown, std::move(*dimension), std::move(*scope), std::move(reason)};
}

// A stop, which may not come first; while an unexplored drill path remains, a stop on CSV
// datasets is followed by that drill.
PlannedStep planned_stop(const options::InvestigateArgs& settings, const Known& known, bool is_csv,
                         const std::string& reason) {
  if (known.steps.empty()) throw base::Error("first llm action cannot be stop");
  if (is_csv && settings.max_depth > 1) {
    if (auto drill = unexplored_drill(known, "auto-follow drill-down from prior top mover")) return *drill;
  }
  return PlannedStep{PlannedAction::Stop, "", Scope{}, reason};
}

// The dimension an action groups by: its params.group_by[0] as the available list spells it, or
// else the one a drill would take.
std::string requested_dimension(const LlmPlannerAction& action, std::string_view name, const Known& known,
                                const Scope& pairs) {
  const std::vector<std::string>& dimensions = known.dimensions;
  std::string group_by;
  if (action.params && action.params->group_by && !action.params->group_by->empty()) {
    group_by = action.params->group_by->front();
  }
  if (!base::trim(group_by).empty()) {
    const std::string* match = matching_dimension(dimensions, group_by);
    if (match == nullptr) throw base::Error(base::fmt("llm requested unknown dimension '{}'", group_by));
    return *match;
  }
  std::optional<std::string> inferred = known.next_dimension(name, pairs);
  if (!inferred) throw base::Error("llm action requires params.group_by[0]");
  return std::move(*inferred);
}

// The scope of a compare or a drill: a drill without filters drills into the last step's
// strongest usable mover; after the first step the filters join the prior scope.
Scope requested_scope(PlannedAction kind, Scope pairs, const std::vector<DimensionComparison>& steps,
                      bool is_csv) {
  if (kind == PlannedAction::DrillDown) {
    if (!is_csv) throw base::Error("drill_down is unsupported for JSON artifact mode");
    if (pairs.empty()) {
      std::optional<Scope> scope = next_drill_scope(steps);
      if (!scope) throw base::Error("drill_down requires non-empty params.filters");
      pairs = std::move(*scope);
    }
    return merge_with_prior_scope(pairs, steps);
  }
  if (steps.empty()) return Scope{};
  return merge_with_prior_scope(pairs, steps);
}

// A dimension already fixed by the scope, or determined by one it fixes, would compare a single
// segment: the next unused one takes its place.
void avoid_fixed_dimension(PlannedStep& step, const Known& known) {
  if (step.scope.empty() || !scope_settles(step.scope, step.group_by, known.hierarchy)) return;
  const std::optional<std::string> d = known.next_dimension("drill_down", step.scope);
  if (d && is_repeated_path(known.steps, *d, step.scope)) throw repeated_path_error(*d, step.scope);
  if (d) step.group_by = *d;
}

// A global comparison after the first step on CSV datasets becomes the drill into the last
// step's strongest usable mover.
void drill_instead_of_global_compare(PlannedStep& step, const Known& known) {
  const std::optional<Scope> scope = next_drill_scope(known.steps);
  if (!scope) throw base::Error("analyze_compare after first step requires a drillable prior result");
  const std::optional<std::string> d = known.next_dimension("drill_down", *scope);
  if (d && is_repeated_path(known.steps, *d, *scope)) throw repeated_path_error(*d, *scope);
  if (d) {
    step.action = PlannedAction::DrillDown;
    step.group_by = *d;
    step.scope = *scope;
  }
}

// The step, unless its path was executed before: then a repeated comparison on CSV datasets
// becomes the unexplored drill, and any other step the next unused dimension within its scope;
// with neither, the repeat is refused.
PlannedStep unrepeated(PlannedStep step, const Known& known, bool is_csv) {
  const std::vector<DimensionComparison>& steps = known.steps;
  if (!is_repeated_path(steps, step.group_by, step.scope)) return step;
  if (step.action == PlannedAction::AnalyzeCompare && is_csv) {
    if (auto drill = unexplored_drill(known, step.reason)) return *drill;
  }
  const std::optional<std::string> d = known.next_dimension(planned_action_name(step.action), step.scope);
  if (d && !base::equals_ignore_ascii_case(*d, step.group_by) && !is_repeated_path(steps, *d, step.scope)) {
    step.group_by = *d;
    return step;
  }
  throw repeated_path_error(step.group_by, step.scope);
}

}  // namespace

std::string_view planned_action_name(PlannedAction action) {
  switch (action) {
    case PlannedAction::AnalyzeCompare:
      return "analyze_compare";
    case PlannedAction::DrillDown:
      return "drill_down";
    case PlannedAction::Stop:
      break;
  }
  return "stop";
}

PlannedStep validate_planner_action(const LlmPlannerAction& action, const options::InvestigateArgs& settings,
                                    const std::vector<std::string>& dimensions,
                                    const std::vector<DimensionComparison>& steps, bool is_csv,
                                    const DimensionHierarchy& hierarchy) {
  const Known known{dimensions, steps, hierarchy};
  const std::string name = base::ascii_lower(base::trim(action.action));
  const std::string reason = planned_reason(action, name);
  check_metric(action, settings);
  Scope pairs = filter_pairs(action, dimensions);
  const bool first = steps.empty();

  if (name == "stop") return planned_stop(settings, known, is_csv, reason);
  if (name != "analyze_compare" && name != "drill_down") {
    throw base::Error(base::fmt("invalid llm action '{}'", action.action));
  }
  const PlannedAction kind = name == "drill_down" ? PlannedAction::DrillDown : PlannedAction::AnalyzeCompare;
  if (kind == PlannedAction::DrillDown && first)
    throw base::Error("first llm action must be analyze_compare");

  std::string dimension = requested_dimension(action, name, known, pairs);
  Scope scope = requested_scope(kind, std::move(pairs), steps, is_csv);
  PlannedStep step{kind, std::move(dimension), std::move(scope), reason};
  avoid_fixed_dimension(step, known);
  if (kind == PlannedAction::AnalyzeCompare && !first && is_csv && step.scope.empty()) {
    drill_instead_of_global_compare(step, known);
  }
  step = unrepeated(std::move(step), known, is_csv);
  // No dimension left to take its place: the comparison would split nothing.
  if (scope_settles(step.scope, step.group_by, hierarchy)) {
    throw base::Error(base::fmt("llm requested dimension '{}', which holds one value within scope {}",
                                step.group_by, scope_label(step.scope)));
  }
  return step;
}

std::optional<Scope> next_drill_scope(const std::vector<DimensionComparison>& steps) {
  if (steps.empty()) return std::nullopt;
  const DimensionComparison& last = steps.back();
  for (const SegmentDelta& m : last.movers) {
    if (!is_named_segment(m.segment)) continue;
    Scope scope = last.scope;
    scope.push_back(ScopePair{last.dimension, m.segment});
    return scope;
  }
  return std::nullopt;
}

std::optional<std::string> next_drill_dimension(std::string_view action_name,
                                                const std::vector<DimensionComparison>& steps,
                                                const std::vector<std::string>& dimensions,
                                                const Scope& scope, const DimensionHierarchy& hierarchy) {
  if (dimensions.empty()) return std::nullopt;
  if (steps.empty()) return dimensions.front();
  if (scope.empty() && action_name != "drill_down") return dimensions.front();
  std::vector<std::string> used = fixed_dimensions(scope);
  used.push_back(steps.back().dimension);
  for (const std::string& d : dimensions) {
    if (!hierarchy.settled(used, d)) return d;
  }
  return dimensions.front();
}

bool is_repeated_path(const std::vector<DimensionComparison>& steps, std::string_view dimension,
                      const Scope& scope) {
  return std::any_of(steps.begin(), steps.end(), [&](const DimensionComparison& step) {
    return base::equals_ignore_ascii_case(step.dimension, dimension) && step.scope == scope;
  });
}

bool scope_includes(const Scope& a, const Scope& b) {
  if (a.empty()) return false;
  for (const ScopePair& pair : b) {
    const auto it = std::find_if(a.begin(), a.end(), [&](const ScopePair& p) {
      return base::equals_ignore_ascii_case(p.dimension, pair.dimension);
    });
    if (it == a.end() || it->value != pair.value) return false;
  }
  return true;
}

Scope merge_scope_pairs(const Scope& base, const Scope& extra) {
  Scope out = base;
  for (const ScopePair& pair : extra) {
    if (!scope_fixes_dimension(out, pair.dimension)) out.push_back(pair);
  }
  return out;
}

std::string keep_ascii_alphanumeric(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out.push_back(c);
  }
  return out;
}

}  // namespace tallowmere::investigate
