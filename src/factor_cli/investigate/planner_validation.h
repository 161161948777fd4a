// Turning one action proposed by the language-model planner into a step the investigation can
// execute, or rejecting it with a one-line reason.
//
// The model is asked for one JSON action (analyze_compare, drill_down or stop) with a reason and
// optional params (metric, group_by, filters). `validate_planner_action` holds it to what the
// prompt asks (the first step is a top-level comparison, only available dimensions, drill-downs
// only on CSV datasets, scopes that agree with the path so far, no path twice) and repairs the
// decisions that would otherwise stall the run: a missing dimension is inferred, a missing drill
// filter is taken from the last step's strongest mover, a comparison without filters after the
// first step becomes a drill-down, a dimension already fixed by the scope (or determined by a
// dimension it fixes, hierarchy.h) is replaced, and a stop becomes a drill-down while an
// unexplored drill path remains. A comparison within a scope by a dimension that the scope leaves
// one value is refused: it would split nothing.
//
// Callers may rely on:
//   - dimension names given by the model match available ones ignoring ASCII case (never
//     trimmed); values are compared byte for byte; the planned step spells dimensions as the
//     available list does;
//   - a rejection is one `base::Error` without a cause; nothing here keeps state or prints;
//   - the small scope helpers below are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "factor_cli/investigate/hierarchy.h"
#include "factor_cli/investigate/records.h"
#include "factor_cli/options/options.h"

namespace tallowmere::investigate {

// The params of a model action, as read from its reply.
struct LlmPlannerParams {
  std::optional<std::string> metric;
  std::optional<std::vector<std::string>> group_by;  // only the first element is used
  // Dimension name to segment value, in reply order (an exact repeat of a key replaces the value).
  std::optional<std::vector<std::pair<std::string, std::string>>> filters;

  bool operator==(const LlmPlannerParams&) const = default;
};

// One action of a model reply.
struct LlmPlannerAction {
  std::string action;
  std::optional<std::string> reason;
  std::optional<LlmPlannerParams> params;

  bool operator==(const LlmPlannerAction&) const = default;
};

enum class PlannedAction { AnalyzeCompare, DrillDown, Stop };

// "analyze_compare", "drill_down" or "stop".
std::string_view planned_action_name(PlannedAction action);

// A validated decision. `group_by` and `scope` are empty for a stop.
struct PlannedStep {
  PlannedAction action = PlannedAction::Stop;
  std::string group_by;
  Scope scope;
  std::string reason;

  bool operator==(const PlannedStep&) const = default;
};

// The step the action asks for, or a rejection with one of these messages:
//   "llm requested metric '{}' but metric override is not supported in v1",
//   "llm filter uses unknown dimension '{}'", "llm filter for '{}' is blank",
//   "invalid llm action '{}'", "first llm action must be analyze_compare",
//   "first llm action cannot be stop", "llm requested unknown dimension '{}'",
//   "llm action requires params.group_by[0]", "drill_down is unsupported for JSON artifact mode",
//   "drill_down requires non-empty params.filters",
//   "llm scope conflicts with prior scope on {} ('{}' vs '{}')",
//   "analyze_compare after first step requires a drillable prior result",
//   "llm repeated a previously executed path (dimension='{}' scope={})",
//   "llm requested dimension '{}', which holds one value within scope {}".
// Reads `metric` and `max_depth` of the settings.
PlannedStep validate_planner_action(const LlmPlannerAction& action, const options::InvestigateArgs& settings,
                                    const std::vector<std::string>& dimensions,
                                    const std::vector<DimensionComparison>& steps, bool is_csv,
                                    const DimensionHierarchy& hierarchy = DimensionHierarchy{});

// The last step's scope followed by (its dimension, its first mover that is not blank, "(blank)"
// or "(unknown)"); none without steps or without such a mover.
std::optional<Scope> next_drill_scope(const std::vector<DimensionComparison>& steps);

// The dimension a drill should group by: none without dimensions; the first dimension before any
// step; for a non-empty scope or the action "drill_down", the first dimension not used on the
// path (scope dimensions and the last step's dimension, ASCII case ignored) nor determined by one
// used there, or the first one when all are; otherwise the first dimension.
std::optional<std::string> next_drill_dimension(std::string_view action_name,
                                                const std::vector<DimensionComparison>& steps,
                                                const std::vector<std::string>& dimensions,
                                                const Scope& scope,
                                                const DimensionHierarchy& hierarchy = DimensionHierarchy{});

// Whether a step grouped by `dimension` (ASCII case ignored) within exactly `scope` (byte equal,
// same order) was executed.
bool is_repeated_path(const std::vector<DimensionComparison>& steps, std::string_view dimension,
                      const Scope& scope);

// Whether `a` is not empty and holds every pair of `b` (dimension ASCII case ignored, the first
// such pair of `a` carrying a byte-equal value).
bool scope_includes(const Scope& a, const Scope& b);

// `base`, then each pair of `extra` whose dimension (ASCII case ignored) is not already present.
Scope merge_scope_pairs(const Scope& base, const Scope& extra);

// The ASCII letters and digits of the text, in order.
std::string keep_ascii_alphanumeric(std::string_view text);

}  // namespace tallowmere::investigate
