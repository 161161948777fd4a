// Dispatch: runs exactly one operation for the chosen subcommand, moving its option record in.
//
// Callers may rely on: dispatch writes nothing itself and adds no context; an error of the run
// operation propagates unchanged (as the `base::Error` it threw). analyze and analyze-period
// reach the same operation; the planner of investigate is chosen inside its run, not here.
#pragma once

#include <functional>

#include "factor_cli/cli/commands.h"

namespace tallowmere::cli {

// The run operation of every leaf subcommand. `run_operations()` holds the real ones; tests
// substitute their own to see which operation a command line reaches and with what record.
struct RunOperations {
  std::function<void(FitArgs)> factors_fit;
  std::function<void(RegressArgs)> factors_regress;
  std::function<void(ExplainArgs)> explain;
  std::function<void(ExplainAnalyzeArgs)> explain_analyze;
  std::function<void(ReportArgs)> report;
  std::function<void(AnalyzeArgs)> analyze;  // analyze and analyze-period
  std::function<void(AnalyzeArgs)> analyze_validate;
  std::function<void(AnalyzeInvestigateArgs)> analyze_investigate;
  std::function<void(AnalyzeDriversArgs)> analyze_drivers;
  std::function<void(AnalyzeSuggestArgs)> analyze_suggest;
  std::function<void(AnalyzeCompareArgs)> analyze_compare;
  std::function<void(InvestigateArgs)> investigate;
};

const RunOperations& run_operations();

void dispatch(Cli cli, const RunOperations& operations = run_operations());

}  // namespace tallowmere::cli
