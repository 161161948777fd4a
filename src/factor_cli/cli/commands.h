// The parsed command line: `Cli` holds the chosen subcommand as one `Commands` variant with its
// option record.
//
// Callers may rely on:
//   - the alternatives of `Commands` are declared in the order of the root's subcommand list
//     (factors, explain, explain-analyze, report, analyze, analyze-period, analyze-validate,
//     analyze-investigate, analyze-drivers, analyze-suggest, analyze-compare, investigate);
//   - analyze, analyze-period and analyze-validate carry the same record type, `AnalyzeArgs`,
//     wrapped in a type of their own so that the variant tells them apart;
//   - `commands_from_matches` turns what the parser matched into a `Commands` value; it throws
//     `base::Error` only when the definition and a record disagree (no command line causes it).
#pragma once

#include <variant>

#include "factor_cli/options/options.h"

namespace tallowmere::cli {

struct Matches;

// The option records are the options/ floor's; the command line fills them under these names.
using options::AnalyzeArgs;
using options::AnalyzeCompareArgs;
using options::AnalyzeDriversArgs;
using options::AnalyzeInvestigateArgs;
using options::AnalyzeSuggestArgs;
using options::ExplainAnalyzeArgs;
using options::ExplainArgs;
using options::FitArgs;
using options::InvestigateArgs;
using options::RegressArgs;
using options::ReportArgs;

using FactorsCommand = std::variant<FitArgs, RegressArgs>;

struct Factors {
  FactorsCommand command;
  bool operator==(const Factors&) const = default;
};
struct Analyze {
  AnalyzeArgs args;
  bool operator==(const Analyze&) const = default;
};
struct AnalyzePeriod {
  AnalyzeArgs args;
  bool operator==(const AnalyzePeriod&) const = default;
};
struct AnalyzeValidate {
  AnalyzeArgs args;
  bool operator==(const AnalyzeValidate&) const = default;
};
struct AnalyzeInvestigate {
  AnalyzeInvestigateArgs args;
  bool operator==(const AnalyzeInvestigate&) const = default;
};
struct AnalyzeDrivers {
  AnalyzeDriversArgs args;
  bool operator==(const AnalyzeDrivers&) const = default;
};
struct AnalyzeSuggest {
  AnalyzeSuggestArgs args;
  bool operator==(const AnalyzeSuggest&) const = default;
};
struct AnalyzeCompare {
  AnalyzeCompareArgs args;
  bool operator==(const AnalyzeCompare&) const = default;
};
struct Investigate {
  InvestigateArgs args;
  bool operator==(const Investigate&) const = default;
};

using Commands = std::variant<Factors, ExplainArgs, ExplainAnalyzeArgs, ReportArgs, Analyze, AnalyzePeriod,
                              AnalyzeValidate, AnalyzeInvestigate, AnalyzeDrivers, AnalyzeSuggest,
                              AnalyzeCompare, Investigate>;

struct Cli {
  Commands command;
  bool operator==(const Cli&) const = default;
};

// Converts the parser's matches into the chosen variant and its record.
Commands commands_from_matches(const Matches& matches);

}  // namespace tallowmere::cli
