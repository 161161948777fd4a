/*
 * Runs the one operation a parsed command line chose. run_operations builds the table of real
 * entry points once. dispatch unwraps the Cli variant, and for factors the inner variant too, then
 * moves the record into the matching RunOperations member, which tests replace with their own.
 */
#include "factor_cli/cli/dispatch.h"

#include <type_traits>
#include <utility>

#include "factor_cli/analysis/analyze_command.h"
#include "factor_cli/analysis/analyze_validate.h"
#include "factor_cli/analysis/compare_command.h"
#include "factor_cli/drivers/analyze_investigate_command.h"
#include "factor_cli/drivers/drivers_command.h"
#include "factor_cli/explain/explain.h"
#include "factor_cli/explain/explain_analyze.h"
#include "factor_cli/factors/factors_fit.h"
#include "factor_cli/factors/factors_regress.h"
#include "factor_cli/factors/report.h"
#include "factor_cli/investigate/investigate_command.h"
#include "factor_cli/suggest/suggest_command.h"

namespace tallowmere::cli {

namespace {

// This depends on T, so the static_assert below fires only when an alternative of Commands reaches
// the last branch; adding an alternative without a branch stops the build.
template <class>
inline constexpr bool kAlwaysFalse = false;

}  // namespace

const RunOperations& run_operations() {
  // Holds the namespaced run functions themselves; it is built on the first call and shared
  // afterwards.
  static const RunOperations operations{
      .factors_fit = factors::run_factors_fit,
      .factors_regress = factors::run_factors_regress,
      .explain = explain::run_explain,
      .explain_analyze = explain::run_explain_analyze,
      .report = factors::run_report,
      .analyze = analysis::run_analyze,
      .analyze_validate = analysis::run_analyze_validate,
      .analyze_investigate = drivers::run_analyze_investigate,
      .analyze_drivers = drivers::run_analyze_drivers,
      .analyze_suggest = suggest::run_analyze_suggest,
      .analyze_compare = analysis::run_analyze_compare,
      .investigate = investigate::run_investigate,
  };
  return operations;
}

// Takes the Cli by value so every record can be moved into its operation. An operation left empty
// in a substitute RunOperations throws std::bad_function_call when reached.
void dispatch(Cli cli, const RunOperations& ops) {
  std::visit(
      [&ops](auto&& command) {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, Factors>) {
          std::visit(
              [&ops](auto&& sub) {
                using S = std::decay_t<decltype(sub)>;
                if constexpr (std::is_same_v<S, FitArgs>) {
                  ops.factors_fit(std::move(sub));
                } else {
                  ops.factors_regress(std::move(sub));
                }
              },
              std::move(command.command));
        } else if constexpr (std::is_same_v<T, ExplainArgs>) {
          ops.explain(std::move(command));
        } else if constexpr (std::is_same_v<T, ExplainAnalyzeArgs>) {
          ops.explain_analyze(std::move(command));
        } else if constexpr (std::is_same_v<T, ReportArgs>) {
          ops.report(std::move(command));
        } else if constexpr (std::is_same_v<T, Analyze> || std::is_same_v<T, AnalyzePeriod>) {
          // analyze and analyze-period are one operation; nothing tells it which was given.
          ops.analyze(std::move(command.args));
        } else if constexpr (std::is_same_v<T, AnalyzeValidate>) {
          // analyze-validate carries the same record type as analyze, but the variant wrapper
          // sends it to its own operation.
          ops.analyze_validate(std::move(command.args));
        } else if constexpr (std::is_same_v<T, AnalyzeInvestigate>) {
          ops.analyze_investigate(std::move(command.args));
        } else if constexpr (std::is_same_v<T, AnalyzeDrivers>) {
          ops.analyze_drivers(std::move(command.args));
        } else if constexpr (std::is_same_v<T, AnalyzeSuggest>) {
          ops.analyze_suggest(std::move(command.args));
        } else if constexpr (std::is_same_v<T, AnalyzeCompare>) {
          ops.analyze_compare(std::move(command.args));
        } else if constexpr (std::is_same_v<T, Investigate>) {
          // The planner (deterministic or language model) is chosen inside the run.
          ops.investigate(std::move(command.args));
        } else {
          static_assert(kAlwaysFalse<T>, "every subcommand is dispatched");
        }
      },
      std::move(cli.command));
}

}  // namespace tallowmere::cli
