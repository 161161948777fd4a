#include "factor_cli/investigate/routing.h"

#include <cmath>
#include <optional>

#include "base/fmt.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/investigate/coverage.h"

namespace tallowmere::investigate {

using base::contains_any;

options::InvestigateMode classify_question(const options::InvestigateArgs& settings) {
  if (settings.mode) return *settings.mode;
  std::string q = base::to_lower(settings.question);
  if (contains_any(q, {"concentration", "concentrated"}))
    return options::InvestigateMode::ConcentrationDrivers;
  if (contains_any(q, {"what should i inspect", "what should we inspect", "what next", "inspect next"})) {
    return options::InvestigateMode::RecommendNext;
  }
  if (contains_any(q, {"compare"})) return options::InvestigateMode::CompareSnapshots;
  if (contains_any(q, {"biggest shift", "biggest change", "largest change"}))
    return options::InvestigateMode::CompareSnapshots;
  return options::InvestigateMode::ChangeDrivers;
}

namespace {

// The question a mode recommends when no mover is worth drilling into.
std::string_view fixed_next_question(options::InvestigateMode mode) {
  switch (mode) {
    case options::InvestigateMode::ConcentrationDrivers:
      return "Which segment-level policy or pricing action can reduce top-5 concentration next period?";
    case options::InvestigateMode::CompareSnapshots:
      return "Which of these movers is expected to remain material in the next snapshot?";
    case options::InvestigateMode::ChangeDrivers:
    case options::InvestigateMode::RecommendNext:
      break;
  }
  return "Which segment should we test first to reverse the observed change?";
}

// How a rerun gets past a hold; none for a mover that no rerun drills into, or one that only the
// depth limit kept back (where drilling deeper is the recommendation itself).
std::optional<std::string_view> rerun_remedy(DrillHold hold) {
  switch (hold) {
    case DrillHold::NotNamed:
    case DrillHold::MaxDepth:
      return std::nullopt;
    case DrillHold::MinSliceRows:
      return "lower --min-slice-rows";
    case DrillHold::MinContribution:
      return "lower --min-contribution";
    case DrillHold::MinDeltaAbs:
      return "lower --min-delta-abs";
    case DrillHold::MinScoreImprovement:
      return "lower --min-score-improvement";
    case DrillHold::MaxBranches:
      return "raise --max-branches";
    case DrillHold::NoDimension:
      return "add a dimension to --dimensions or --drill-fields";
    case DrillHold::Composite:
      return "group by one of its dimensions at a time";
    case DrillHold::JsonArtifacts:
      return "run on the CSV datasets behind the reports";
  }
  return std::nullopt;
}

}  // namespace

std::string recommend_next_question(options::InvestigateMode mode, const DimensionComparison* last,
                                    const NotDrilledMover* held) {
  if (last == nullptr || last->movers.empty()) return std::string(fixed_next_question(mode));
  const SegmentDelta& top = last->movers.front();
  if (top.segment == "(blank)" || !(mover_score(top, mode) > 0.005))
    return std::string(fixed_next_question(mode));
  // A hold names the mover it is about: one about another mover says nothing of this one.
  if (held != nullptr && held->segment != top.segment) held = nullptr;
  if (held != nullptr && held->hold == DrillHold::NotNamed) return std::string(fixed_next_question(mode));

  std::string scope_part;
  if (!last->scope.empty()) scope_part = base::fmt("within scope [{}], ", scope_label(last->scope));
  std::string delta_part = mode == options::InvestigateMode::ConcentrationDrivers
                               ? base::fmt("delta share {} pp", base::format_number_plus(top.delta_share_pp))
                               : base::fmt("delta {} {}", last->primary_metric,
                                           base::format_number_plus(top.delta_primary_metric_value));
  // The question follows the stop: a mover the run held back below a threshold (or otherwise) is
  // not recommended for drilling as if nothing stood in the way; the way past the hold is named.
  if (held != nullptr) {
    if (std::optional<std::string_view> remedy = rerun_remedy(held->hold)) {
      return base::fmt(
          "The largest remaining mover {}{}='{}' ({}) was not drilled: {}; {} to drill deeper on it.",
          scope_part, last->dimension, top.segment, delta_part, held->reason, *remedy);
    }
  }
  return base::fmt("Drill deeper {}on {}='{}' to explain {} and whether it is persistent.", scope_part,
                   last->dimension, top.segment, delta_part);
}

std::string summary_fallback_text(const std::vector<DimensionComparison>& steps,
                                  const std::optional<std::string>& stopping_reason,
                                  std::string_view recommended_question) {
  // Three lines, whatever the texts hold: a label with a line break (which the reason and the
  // question may quote too) stays on its line.
  const std::string reason = base::one_line(stopping_reason ? *stopping_reason : std::string("stopped"));
  const std::string next = base::one_line(recommended_question);
  if (!steps.empty() && !steps.front().movers.empty()) {
    const SegmentDelta& first = steps.front().movers.front();
    return base::fmt("Largest shift is '{}' ({} delta metric, {} pp share).\nStop reason: {}.\nNext: {}",
                     base::one_line(first.segment),
                     std::isnan(first.delta_primary_metric_value)
                         ? std::string(base::kNoFigure)
                         : base::format_fixed_plus(first.delta_primary_metric_value, 2),
                     base::format_fixed_plus(first.delta_share_pp, 2), reason, next);
  }
  return base::fmt("No significant mover was identified.\nStop reason: {}.\nNext: {}", reason, next);
}

}  // namespace tallowmere::investigate
