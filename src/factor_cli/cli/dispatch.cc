#include "factor_cli/cli/dispatch.h"

#include <type_traits>
#include <utility>

#include "factor_cli/analysis/analyze_command.h"
#include "factor_cli/analysis/compare_command.h"
#include "factor_cli/commands/analyze_validate.h"
#include "factor_cli/commands/explain.h"
#include "factor_cli/commands/explain_analyze.h"
#include "factor_cli/commands/factors_fit.h"
#include "factor_cli/commands/factors_regress.h"
#include "factor_cli/commands/report.h"
#include "factor_cli/drivers/drivers_command.h"
#include "factor_cli/drivers/investigate_command.h"
#include "factor_cli/inputs/suggest_command.h"
#include "factor_cli/investigate/investigate_command.h"

namespace tallowmere::cli {

namespace {

template <class>
inline constexpr bool kAlwaysFalse = false;

}  // namespace

void dispatch(Cli cli) {
  std::visit(
      [](auto&& command) {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, Factors>) {
          std::visit(
              [](auto&& sub) {
                using S = std::decay_t<decltype(sub)>;
                if constexpr (std::is_same_v<S, Fit>) {
                  commands::run_factors_fit(std::move(sub));
                } else {
                  commands::run_factors_regress(std::move(sub));
                }
              },
              std::move(command.command));
        } else if constexpr (std::is_same_v<T, Explain>) {
          commands::run_explain(std::move(command));
        } else if constexpr (std::is_same_v<T, ExplainAnalyze>) {
          commands::run_explain_analyze(std::move(command));
        } else if constexpr (std::is_same_v<T, Report>) {
          commands::run_report(std::move(command));
        } else if constexpr (std::is_same_v<T, Analyze> || std::is_same_v<T, AnalyzePeriod>) {
          // analyze and analyze-period are one operation; nothing tells it which was given.
          analysis::run_analyze(std::move(command.args));
        } else if constexpr (std::is_same_v<T, AnalyzeValidate>) {
          commands::run_analyze_validate(std::move(command.args));
        } else if constexpr (std::is_same_v<T, AnalyzeInvestigate>) {
          drivers::run_analyze_investigate(std::move(command.args));
        } else if constexpr (std::is_same_v<T, AnalyzeDrivers>) {
          drivers::run_analyze_drivers(std::move(command.args));
        } else if constexpr (std::is_same_v<T, AnalyzeSuggest>) {
          inputs::run_analyze_suggest(std::move(command.args));
        } else if constexpr (std::is_same_v<T, AnalyzeCompare>) {
          analysis::run_analyze_compare(std::move(command.args));
        } else if constexpr (std::is_same_v<T, Investigate>) {
          // The planner (deterministic or language model) is chosen inside the run.
          investigate::run_investigate(std::move(command.args));
        } else {
          static_assert(kAlwaysFalse<T>, "every subcommand is dispatched");
        }
      },
      std::move(cli.command));
}

}  // namespace tallowmere::cli
