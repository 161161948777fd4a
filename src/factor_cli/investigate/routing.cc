#include "factor_cli/investigate/routing.h"

#include <cmath>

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

}  // namespace

std::string recommend_next_question(options::InvestigateMode mode, const DimensionComparison* last) {
  if (last != nullptr && !last->movers.empty()) {
    const SegmentDelta& top = last->movers.front();
    if (top.segment != "(blank)" && mover_score(top, mode) > 0.005) {
      std::string scope_part;
      if (!last->scope.empty()) scope_part = base::fmt("within scope [{}], ", scope_label(last->scope));
      std::string delta_part =
          mode == options::InvestigateMode::ConcentrationDrivers
              ? base::fmt("delta share {} pp", base::format_number_plus(top.delta_share_pp))
              : base::fmt("delta {} {}", last->primary_metric,
                          base::format_number_plus(top.delta_primary_metric_value));
      return base::fmt("Drill deeper {}on {}='{}' to explain {} and whether it is persistent.", scope_part,
                       last->dimension, top.segment, delta_part);
    }
  }
  return std::string(fixed_next_question(mode));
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
