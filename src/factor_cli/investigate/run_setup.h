// What both investigation runs (the deterministic search and the model-planned one) do before
// their first step and after their last: classify the question, resolve the two inputs and the
// dimensions, prepare the CSV side analysis, list the major global changes; and, at the end,
// write the reports in the requested format and print where they went.
//
// Callers may rely on: `prepare_investigation` runs its steps in that order and fails with the
// first step's error; `write_investigation_reports` is given both texts already built, so a run
// that fails earlier writes no report.
#pragma once

#include <string>
#include <vector>

#include "factor_cli/options/options.h"
#include "factor_cli/investigate/comparison.h"
#include "factor_cli/investigate/dimensions.h"
#include "factor_cli/investigate/report_json.h"

namespace tallowmere::investigate {

struct PreparedInvestigation {
  options::InvestigateMode mode{};
  ComparisonInputs inputs;
  InvestigateDimensions dimensions;
  // The top dimension first, then the drill dimensions, each once.
  std::vector<std::string> all_dimensions;
  // Mode, input kind, side labels and major global changes filled in.
  InvestigationRecords records;
};

// Fails with the first of "--max-depth must be >= 1", "--max-branches must be >= 1", "--top-movers
// must be >= 1", "--min-delta-abs must be >= 0", "--min-score-improvement must be >= 0".
void check_setting_limits(const options::InvestigateWorkflowArgs& s);

PreparedInvestigation prepare_investigation(const options::InvestigateWorkflowArgs& settings);

void write_investigation_reports(const options::InvestigateWorkflowArgs& settings, const std::string& markdown,
                                 const std::string& json);

}  // namespace tallowmere::investigate
