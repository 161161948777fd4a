// Question routing and the closing texts of an investigation.
//
// `classify_question` turns the question into an `InvestigateMode` (a mode given in the settings
// wins); `recommend_next_question` writes the follow-up question both planners put in their
// reports; `summary_fallback_text` is the three-line summary used when no model summary is
// available. Pure functions: nothing here fails, reads or prints.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "factor_cli/investigate/records.h"
#include "factor_cli/options/options.h"

namespace tallowmere::investigate {

// The settings' mode when given; otherwise the first phrase group that the fully lower-cased
// question contains: concentration / concentrated; what should i|we inspect, what next, inspect
// next; compare; biggest shift, biggest change, largest change; else change_drivers.
options::InvestigateMode classify_question(const options::InvestigateArgs& settings);

// "Drill deeper ..." about the first mover of `last` when it is not "(blank)" and its mode delta
// exceeds 0.005 in magnitude; otherwise the mode's fixed question. `last` is the run's lead step
// (FinishedSteps::lead_step): at the depth limit, of the steps it ended with, the one whose first
// mover is the largest left undrilled; otherwise its last step. `held` is why
// the run left that mover undrilled, when it says: a mover held back by a threshold, a limit
// other than the depth, the dimensions or the inputs is named with the hold and the way past it
// ("The largest remaining mover ... was not drilled: ...; lower --min-contribution to drill deeper
// on it."), and one that is no named segment gets the mode's fixed question.
std::string recommend_next_question(options::InvestigateMode mode, const DimensionComparison* last,
                                    const NotDrilledMover* held = nullptr);

// "Largest shift is ...\nStop reason: ...\nNext: ..." from the top-level comparison's first
// mover, or "No significant mover was identified.\n..." when it has none.
std::string summary_fallback_text(const std::vector<DimensionComparison>& steps,
                                  const std::optional<std::string>& stopping_reason,
                                  std::string_view recommended_question);

}  // namespace tallowmere::investigate
