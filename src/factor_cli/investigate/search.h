// The deterministic investigation: the top-level comparison and the breadth-first drill-down
// search that follows it, up to its stated stopping reason.
//
// Each accepted drill fixes one more (dimension, segment) pair of a strong mover and compares
// again by the candidate dimension that explains the most; only that best child enters the
// steps. Every depth expands its whole frontier before the next depth begins; the search stops
// at --max-depth, or at the first depth where nothing was accepted, with a reason saying why.
// A segment is one value of the step's dimension, whatever it holds (" | " included).
//
// A drill never splits its scope by a dimension that holds one value within it: a dimension
// that a dimension fixed on the path determines is no candidate (hierarchy.h), and a candidate's
// comparison holding one segment is passed over. Where the dimensions nest, a candidate waits
// while a coarser one splits the scope, so the drills go down the hierarchy level by level.
//
// Callers may rely on:
//   - `steps` holds the top-level comparison first, then the accepted children in order of
//     acceptance; `trace` has one entry per step and its last entry carries the stopping reason;
//   - `lead_step` is set only where the search stopped at --max-depth: of the steps of the last
//     depth, the one whose first mover is the largest named one (the last of equal ones);
//   - progress lines ("[step ...]", "[decision] ...") go to `progress` when it is set, nothing else
//     is printed;
//   - a failing comparison ends the whole search with its error.
// The comparisons of one depth run as one batch (`compare_batch`, side by side when the inputs
// allow); the steps, the trace, the lines and the error are those of running them one by one:
// the lines of a depth are given once its batch is done, and never past the first failure.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "factor_cli/investigate/comparison.h"
#include "factor_cli/investigate/records.h"
#include "factor_cli/options/options.h"

namespace tallowmere::investigate {

using ProgressSink = std::function<void(const std::string& line)>;

FinishedSteps run_drill_search(const options::InvestigateArgs& settings, const ComparisonInputs& inputs,
                               options::InvestigateMode mode, const std::string& top_dimension,
                               const std::vector<std::string>& drill_dimensions,
                               const ProgressSink& progress);

}  // namespace tallowmere::investigate
