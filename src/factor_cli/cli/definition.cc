/*
 * Declares every subcommand with its options and turns the parser's matches back into a Commands
 * value. Each *_spec function builds one RecordBinding on its first call and keeps it, and
 * command_table lists the root's subcommands as CommandEntry rows pointing at those specs.
 * build_command_line walks that table into the CommandDef tree once, and commands_from_matches
 * walks the same table by matched names down to a leaf whose spec fills the record, so a
 * subcommand's name is written in one place.
 */
#include "factor_cli/cli/definition.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "factor_cli/cli/commands.h"
#include "factor_cli/cli/record_binding.h"

namespace tallowmere::cli {

std::string default_value_text(uint64_t value) { return std::to_string(value); }

std::string default_value_text(double value) {
  // Fixed notation with the fewest digits that read back as the same double: 5.0 gives "5",
  // 0.0 gives "0", 0.25 gives "0.25". The defaults of the tool are all finite.
  TM_CHECK(std::isfinite(value));
  // 400 bytes hold any finite double in fixed form: the largest needs 309 integer digits, and the
  // shortest exact form of the smallest subnormal is "0." followed by 324 decimal places, 326
  // characters in all.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  TM_CHECK(ec == std::errc());
  return std::string(buf, end);
}

std::string default_value_text(bool value) { return value ? "true" : "false"; }

std::string default_value_text(const std::string& value) { return value; }

namespace {

constexpr ValueType kPath = ValueType::Path;
constexpr ValueType kText = ValueType::Text;
constexpr ValueType kName = ValueType::Name;
constexpr ValueType kCount = ValueType::Count;
constexpr ValueType kU64 = ValueType::Unsigned64;
constexpr ValueType kDecimal = ValueType::Decimal;
constexpr ValueType kTrueFalse = ValueType::TrueFalse;

// There is one function-local static per instantiation, and each spec function passes a lambda of
// its own type, so each gets its own binding. It is built by build on the first call, even when
// several threads call at once, and returned by reference afterwards; the [&] capture is used only
// during that initialisation.
template <class R, class Build>
const RecordBinding<R>& make_spec(Build build) {
  static const RecordBinding<R> spec = [&] {
    RecordBinding<R> s;
    build(s);
    return s;
  }();
  return spec;
}

// Only prices and out are required, so "factors fit --prices p --out o" is a complete command
// line. Flags such as k_auto take no value, and when absent the scanner records them as false.
const RecordBinding<FitArgs>& fit_spec() {
  return make_spec<FitArgs>([](RecordBinding<FitArgs>& s) {
    s.required("prices", &FitArgs::prices, kPath)
        .defaulted("k", &FitArgs::k, kCount)
        .flag("k_auto", &FitArgs::k_auto)
        .required("out", &FitArgs::out, kPath)
        .optional("portfolio", &FitArgs::portfolio, kPath)
        .optional("holdings", &FitArgs::holdings, kPath)
        .flag("include_weekends", &FitArgs::include_weekends);
  });
}

const RecordBinding<RegressArgs>& regress_spec() {
  return make_spec<RegressArgs>([](RecordBinding<RegressArgs>& s) {
    s.required("prices", &RegressArgs::prices, kPath)
        .required("factors", &RegressArgs::factors, kPath)
        .required("out", &RegressArgs::out, kPath)
        .optional("portfolio", &RegressArgs::portfolio, kPath)
        .optional("holdings", &RegressArgs::holdings, kPath)
        .flag("include_weekends", &RegressArgs::include_weekends);
  });
}

// focus_factors is a list: each occurrence is split into its items, the occurrences add up, and
// repeating the option is not a multiple-use error.
const RecordBinding<ExplainArgs>& explain_spec() {
  return make_spec<ExplainArgs>([](RecordBinding<ExplainArgs>& s) {
    s.defaulted("backend", &ExplainArgs::backend)
        .required("model", &ExplainArgs::model, kText)
        .required("artifacts", &ExplainArgs::artifacts, kPath)
        .required("question", &ExplainArgs::question, kText)
        .list("focus_factors", &ExplainArgs::focus_factors)
        .optional("factor_labels", &ExplainArgs::factor_labels, kPath);
  });
}

const RecordBinding<ExplainAnalyzeArgs>& explain_analyze_spec() {
  // The ids are written with underscores and appear on the command line with dashes: analysis_json
  // is given as --analysis-json in dispatch_test.cc.
  return make_spec<ExplainAnalyzeArgs>([](RecordBinding<ExplainAnalyzeArgs>& s) {
    // strict_facts is true/false with a default, so it always takes a value, as in "--strict-facts
    // false". Given bare before another option, it is refused for lacking one.
    s.defaulted("backend", &ExplainAnalyzeArgs::backend)
        .required("model", &ExplainAnalyzeArgs::model, kText)
        .required("analysis_json", &ExplainAnalyzeArgs::analysis_json, kPath)
        .required("question", &ExplainAnalyzeArgs::question, kText)
        .defaulted("strict_facts", &ExplainAnalyzeArgs::strict_facts, kTrueFalse)
        .defaulted("max_bullets", &ExplainAnalyzeArgs::max_bullets, kCount);
  });
}

const RecordBinding<ReportArgs>& report_spec() {
  return make_spec<ReportArgs>([](RecordBinding<ReportArgs>& s) {
    // format is free text, so "--format html" passes the parser and only the report run can refuse
    // it, which dispatch_test.cc relies on.
    s.required("artifacts", &ReportArgs::artifacts, kPath)
        .defaulted("format", &ReportArgs::format, kText)
        .required("out", &ReportArgs::out, kPath);
  });
}

// The eight period options, in their help order, for every record that inherits them.
const RecordBinding<options::PeriodArgs>& period_spec() {
  using A = options::PeriodArgs;
  return make_spec<A>([](RecordBinding<A>& s) {
    s.optional("date_column", &A::date_column, kName)
        .optional("time_grain", &A::time_grain)
        .optional("period", &A::period)
        .optional("anchor_date", &A::anchor_date, kText)
        .optional("current_start", &A::current_start, kText)
        .optional("current_end", &A::current_end, kText)
        .optional("previous_start", &A::previous_start, kText)
        .optional("previous_end", &A::previous_end, kText);
  });
}

// The 36 options shared by analyze, analyze-period and analyze-validate.
const RecordBinding<AnalyzeArgs>& analyze_spec() {
  using A = AnalyzeArgs;
  // No option here is required, so "analyze" alone parses. This binding is built once and read by
  // analyze, analyze-period and analyze-validate, each of which gets its own option list from it.
  return make_spec<A>([](RecordBinding<A>& s) {
    // The excludes rows are checked only after the whole line is read, and in either direction.
    // For example, "--input d.csv --query q" is a usage error naming both options, whichever came
    // first on the line.
    s.optional("input", &A::input, kPath)
        .optional("postgres_url", &A::postgres_url, kText)
        .defaulted("postgres_ssl_mode", &A::postgres_ssl_mode)
        .optional("postgres_ca_file", &A::postgres_ca_file, kPath)
        .optional("query", &A::query, kText)
        .optional("query_file", &A::query_file, kPath)
        .optional("profile", &A::profile, kText)
        .optional("profile_config", &A::profile_config, kPath)
        .list("group_by", &A::group_by)
        .defaulted("auto_group_k", &A::auto_group_k, kCount)
        .list("metrics", &A::metrics)
        .flag("count_only", &A::count_only)
        .defaulted("agg", &A::agg)
        .list("percentiles", &A::percentiles)
        .flag("normalize_text_groups", &A::normalize_text_groups)
        .flag("word_freq", &A::word_freq)
        .include(period_spec())
        .clauses("where", &A::where)
        .flag("exclude_blank_groups", &A::exclude_blank_groups)
        .optional("rank_by", &A::rank_by, kName)
        .help("rank_by",
              "Metric to rank by (else the record count); 'count' names a metric called count, "
              "except with --count-only")
        .defaulted("top", &A::top, kCount)
        .defaulted("top_insights", &A::top_insights, kCount)
        .defaulted("opportunity_min_records", &A::opportunity_min_records, kU64)
        .defaulted("min_records", &A::min_records, kU64)
        .optional("alert_top5_share", &A::alert_top5_share, kDecimal)
        .optional("alert_blank_share", &A::alert_blank_share, kDecimal)
        .list("alert_rule", &A::alert_rule)
        .optional("out", &A::out, kPath)
        .defaulted("output_format", &A::output_format)
        // One input source: a CSV file or a PostgreSQL query, and the query given one way.
        .excludes("input", {"postgres_url", "query", "query_file"})
        .excludes("query", {"query_file"})
        .excludes("query_file", {"query"});
  });
}

const RecordBinding<AnalyzeDriversArgs>& analyze_drivers_spec() {
  using A = AnalyzeDriversArgs;
  return make_spec<A>([](RecordBinding<A>& s) {
    // input and metric are required. metric is read as a Name, so the scanner accepts only one
    // single name and otherwise reports the reader's reason.
    s.required("input", &A::input, kPath)
        .optional("input_new", &A::input_new, kPath)
        .required("metric", &A::metric, kName)
        .defaulted("output_format", &A::output_format)
        .optional("out", &A::out, kPath)
        .include(period_spec());
  });
}

const RecordBinding<AnalyzeSuggestArgs>& analyze_suggest_spec() {
  using A = AnalyzeSuggestArgs;
  return make_spec<A>([](RecordBinding<A>& s) {
    // sample_seed is a plain 64-bit number, while the Count options must also fit size_t. Where
    // size_t is 32 bits, --sample-rows 5000000000 is refused as too large, but --sample-seed
    // 5000000000 is kept.
    s.required("input", &A::input, kPath)
        .required("out", &A::out, kPath)
        .defaulted("profile_name", &A::profile_name, kText)
        .defaulted("auto_group_k", &A::auto_group_k, kCount)
        .defaulted("max_metrics", &A::max_metrics, kCount)
        .defaulted("sample_rows", &A::sample_rows, kCount)
        .defaulted("sample_mode", &A::sample_mode)
        .defaulted("sample_seed", &A::sample_seed, kU64)
        .optional("out_profile", &A::out_profile, kPath)
        .defaulted("profile_format", &A::profile_format)
        .defaulted("output_format", &A::output_format);
  });
}

const RecordBinding<AnalyzeCompareArgs>& analyze_compare_spec() {
  using A = AnalyzeCompareArgs;
  return make_spec<A>([](RecordBinding<A>& s) {
    // The field new_ carries a trailing underscore because new is a C++ keyword; its option is
    // still "new", given as --new in the dispatch test.
    s.required("base", &A::base, kPath)
        .required("new", &A::new_, kPath)
        .defaulted("top_movers", &A::top_movers, kCount)
        .defaulted("output_format", &A::output_format)
        .optional("out", &A::out, kPath);
  });
}

// The 23 options of analyze-investigate.
const RecordBinding<AnalyzeInvestigateArgs>& analyze_investigate_spec() {
  using A = AnalyzeInvestigateArgs;
  return make_spec<A>([](RecordBinding<A>& s) {
    // dedup_drivers is true/false with a default, so it takes an explicit value. A value other
    // than true or false is refused, with the two possible values listed.
    s.required("input", &A::input, kPath)
        .required("metric", &A::metric, kName)
        .list("drivers", &A::drivers)
        .list("driver_include", &A::driver_include)
        .list("driver_exclude", &A::driver_exclude)
        .optional("driver_preset", &A::driver_preset)
        .defaulted("auto_drivers", &A::auto_drivers)
        .defaulted("dedup_drivers", &A::dedup_drivers, kTrueFalse)
        .defaulted("driver_contrib", &A::driver_contrib)
        .defaulted("top_drivers", &A::top_drivers, kCount)
        .defaulted("output_format", &A::output_format)
        .optional("out", &A::out, kPath)
        .defaulted("max_id_drivers", &A::max_id_drivers, kCount)
        .defaulted("max_cat_drivers", &A::max_cat_drivers, kCount)
        .defaulted("max_num_drivers", &A::max_num_drivers, kCount)
        .include(period_spec());
  });
}

// The 37 options of investigate.
const RecordBinding<InvestigateArgs>& investigate_spec() {
  using A = InvestigateArgs;
  return make_spec<A>([](RecordBinding<A>& s) {
    // question has a default, so "investigate --planner llm" parses alone. The needs row makes
    // --profile-config without --profile fail with --profile listed as a missing required
    // argument.
    s.defaulted("question", &A::question, kText)
        .optional("mode", &A::mode)
        .optional("config", &A::config, kPath)
        .optional("profile", &A::profile, kText)
        .optional("profile_config", &A::profile_config, kPath)
        .optional("base", &A::base, kPath)
        .optional("new", &A::new_, kPath)
        .optional("postgres_url", &A::postgres_url, kText)
        .defaulted("postgres_ssl_mode", &A::postgres_ssl_mode)
        .optional("postgres_ca_file", &A::postgres_ca_file, kPath)
        .optional("query", &A::query, kText)
        .optional("query_file", &A::query_file, kPath)
        .optional("metric", &A::metric, kName)
        .include(period_spec())
        .list("dimensions", &A::dimensions)
        .list("drill_fields", &A::drill_fields)
        .defaulted("max_depth", &A::max_depth, kCount)
        .defaulted("max_branches", &A::max_branches, kCount)
        .defaulted("min_contribution", &A::min_contribution, kDecimal)
        .defaulted("min_delta_abs", &A::min_delta_abs, kDecimal)
        .defaulted("min_score_improvement", &A::min_score_improvement, kDecimal)
        .defaulted("min_slice_rows", &A::min_slice_rows, kU64)
        .defaulted("top_movers", &A::top_movers, kCount)
        .defaulted("planner", &A::planner)
        .defaulted("planner_backend", &A::planner_backend)
        .optional("planner_model", &A::planner_model, kText)
        .flag("verbose", &A::verbose)
        .flag("trace", &A::trace)
        .defaulted("output_format", &A::output_format)
        .optional("out", &A::out, kPath)
        // A configuration file and a named profile are two ways to the same settings.
        .excludes("config", {"profile", "profile_config"})
        .excludes("profile_config", {"config"})
        .needs("profile_config", "profile")
        .excludes("query", {"query_file"})
        .excludes("query_file", {"query"});
  });
}

// One command of the registration table: its name (typed here once), its help line, and either
// its option record (a leaf) or its own subcommands (a group such as factors). The definition and
// the conversion of the matches both read this table, so they cannot disagree on a name.
struct CommandEntry {
  // This is the word typed on the command line; commands_from_matches compares it exactly with the
  // matched name.
  std::string name;
  std::optional<std::string> about;
  // Null for a group such as factors, which has subcommands instead of options; definition_of then
  // leaves the option list empty.
  std::vector<OptionDef> (*options)() = nullptr;
  Commands (*convert)(const Matches&) = nullptr;
  std::vector<CommandEntry> subcommands;
};

// A leaf whose matches fill `spec`'s record, given to the dispatcher wrapped as `Command`.
template <class Command, auto spec>
CommandEntry leaf(std::string name, std::optional<std::string> about = std::nullopt) {
  // Because spec is a template argument, both lambdas capture nothing and convert to the plain
  // function pointers CommandEntry stores. For fit, Command is Factors, so the FitArgs becomes the
  // FactorsCommand alternative; for explain, Command is ExplainArgs itself.
  return CommandEntry{
      .name = std::move(name),
      .about = std::move(about),
      .options = [] { return spec().options(); },
      .convert = [](const Matches& matches) -> Commands { return Command{spec().convert(matches)}; },
      .subcommands = {},
  };
}

// The subcommands of the root, in the order of `Commands`.
const std::vector<CommandEntry>& command_table() {
  // The generated help subcommands are not rows here; they are added to the CommandDef tree
  // afterwards. The scanner answers help with an Exit, so commands_from_matches never meets them.
  static const std::vector<CommandEntry> table = {
      CommandEntry{.name = "factors",
                   .about = std::nullopt,
                   .options = nullptr,
                   .convert = nullptr,
                   .subcommands = {leaf<Factors, fit_spec>("fit"), leaf<Factors, regress_spec>("regress")}},
      leaf<ExplainArgs, explain_spec>("explain"),
      leaf<ExplainAnalyzeArgs, explain_analyze_spec>("explain-analyze"),
      leaf<ReportArgs, report_spec>("report"),
      leaf<Analyze, analyze_spec>("analyze"),
      leaf<AnalyzePeriod, analyze_spec>("analyze-period"),
      leaf<AnalyzeValidate, analyze_spec>("analyze-validate"),
      leaf<AnalyzeInvestigate, analyze_investigate_spec>(
          "analyze-investigate",
          "Legacy/specialized numeric-driver decomposition (prefer `investigate` for new workflows)"),
      leaf<AnalyzeDrivers, analyze_drivers_spec>("analyze-drivers"),
      leaf<AnalyzeSuggest, analyze_suggest_spec>("analyze-suggest"),
      leaf<AnalyzeCompare, analyze_compare_spec>("analyze-compare"),
      leaf<Investigate, investigate_spec>("investigate",
                                          "Guided multi-step change investigation across snapshots/periods"),
  };
  return table;
}

// Recursive: a group's rows become nested CommandDefs, and a leaf gets its options from its spec.
CommandDef definition_of(const CommandEntry& entry) {
  CommandDef cmd;
  cmd.name = entry.name;
  cmd.about = entry.about;
  if (entry.options) cmd.options = entry.options();
  for (const CommandEntry& sub : entry.subcommands) cmd.subcommands.push_back(definition_of(sub));
  // A group demands a subcommand and shows its help when nothing follows it: "tallowmere factors"
  // alone prints the factors help on standard error with status 2.
  if (!entry.subcommands.empty()) {
    cmd.subcommand_required = true;
    cmd.help_when_empty = true;
  }
  return cmd;
}

// Returns the matches one level down. The scanner already refuses a missing subcommand where one
// is required, so this throws only if the definition and the table disagree.
const Matches& chosen(const Matches& matches) {
  if (!matches.subcommand) throw base::Error("a subcommand is required but one was not provided");
  return *matches.subcommand;
}

CommandDef build_command_line() {
  CommandDef root;
  root.name = "tallowmere";
  root.about = "Local factor attribution + explainability CLI";
  root.version = "4.2.1";
  root.subcommand_required = true;
  root.help_when_empty = true;
  for (const CommandEntry& entry : command_table()) root.subcommands.push_back(definition_of(entry));
  // Runs after every row is added, so each command with subcommands, factors included, gets help
  // as its last entry; "tallowmere factors help fit" works.
  add_generated_help(root);
  return root;
}

}  // namespace

const CommandDef& command_line_definition() {
  static const CommandDef definition = build_command_line();
  return definition;
}

// For "factors fit", the root's matches name factors, whose row has no convert, so the walk moves
// into the factors rows and the factors matches. There fit is found, and its convert reads fit's
// matches. A name missing from a table throws instead.
Commands commands_from_matches(const Matches& matches) {
  const std::vector<CommandEntry>* table = &command_table();
  const Matches* level = &matches;
  for (;;) {
    const Matches& sub = chosen(*level);
    const std::string& name = level->subcommand_name;
    auto entry =
        std::find_if(table->begin(), table->end(), [&](const CommandEntry& e) { return e.name == name; });
    if (entry == table->end()) throw base::Error(base::fmt("the subcommand '{}' wasn't recognized", name));
    // convert receives sub, the chosen command's own matches, not those of the level that named
    // it.
    if (entry->convert) return entry->convert(sub);
    table = &entry->subcommands;
    level = &sub;
  }
}

}  // namespace tallowmere::cli
