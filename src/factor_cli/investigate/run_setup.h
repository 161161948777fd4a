// What both investigation runs (the deterministic search and the model-planned one) do before
// their first step and after their last: classify the question, resolve the two inputs and the
// dimensions, prepare the CSV side analysis, list the major global changes; and, at the end,
// complete the records from the steps, render both reports, write them in the requested format
// and print where they went.
//
// Callers may rely on: `prepare_investigation` runs its steps in that order and fails with the
// first step's error; `finish_investigation` does all that may fail (the closing included) before
// it writes anything, so a run that fails earlier writes no report.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "factor_cli/inputs/rereadable_input.h"
#include "factor_cli/investigate/comparison.h"
#include "factor_cli/investigate/dimensions.h"
#include "factor_cli/investigate/records.h"
#include "factor_cli/investigate/report_json.h"
#include "factor_cli/options/options.h"

namespace tallowmere::investigate {

struct PreparedInvestigation {
  options::InvestigateMode mode{};
  ComparisonInputs inputs;
  InvestigateDimensions dimensions;
  // The top dimension first, then the drill dimensions, each once.
  std::vector<std::string> all_dimensions;
  // Mode, input kind, side labels and major global changes filled in.
  InvestigationRecords records;
  // The CSV sides as `inputs` reads them: each a private copy of a side that arrived as a stream
  // (a pipe, /dev/stdin), or the file itself; copies are removed with this record.
  std::vector<inputs::RereadableInput> stream_copies;
};

// Fails with the first of "--max-depth must be >= 1", "--max-branches must be >= 1", "--top-movers
// must be >= 1", "--min-delta-abs must be >= 0", "--min-score-improvement must be >= 0".
void check_setting_limits(const options::InvestigateArgs& s);

PreparedInvestigation prepare_investigation(const options::InvestigateArgs& settings);

// A closing part of the reports, made from the finished steps once the records hold the
// recommended next question, the coverage and the branch graph (and before the steps move into
// them). It may add to the records; it returns text appended to the markdown report.
using ReportClosing =
    std::function<std::string(InvestigationRecords& records, const FinishedSteps& finished)>;

// The end of a run: the recommended next question, the coverage and the branch graph from the
// steps, then `closing` (when given), then the steps, the trace and the stopping reason moved into
// the records and `settings` copied there; both reports written as they are rendered, then
// announced.
void finish_investigation(const options::InvestigateArgs& settings, InvestigationRecords records,
                          FinishedSteps finished, const ReportClosing& closing = nullptr);

}  // namespace tallowmere::investigate
