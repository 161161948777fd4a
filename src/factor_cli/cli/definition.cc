#include "factor_cli/cli/definition.h"

#include <charconv>
#include <cmath>
#include <string>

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
constexpr ValueType kCount = ValueType::Count;
constexpr ValueType kU64 = ValueType::Unsigned64;
constexpr ValueType kDecimal = ValueType::Decimal;
constexpr ValueType kTrueFalse = ValueType::TrueFalse;

template <class R, class Build>
const RecordBinding<R>& make_spec(Build build) {
  static const RecordBinding<R> spec = [&] {
    RecordBinding<R> s;
    build(s);
    return s;
  }();
  return spec;
}

const RecordBinding<Fit>& fit_spec() {
  return make_spec<Fit>([](RecordBinding<Fit>& s) {
    s.required("prices", &Fit::prices, kPath)
        .defaulted("k", &Fit::k, kCount)
        .flag("k_auto", &Fit::k_auto)
        .required("out", &Fit::out, kPath)
        .optional("portfolio", &Fit::portfolio, kPath)
        .optional("holdings", &Fit::holdings, kPath)
        .flag("include_weekends", &Fit::include_weekends);
  });
}

const RecordBinding<Regress>& regress_spec() {
  return make_spec<Regress>([](RecordBinding<Regress>& s) {
    s.required("prices", &Regress::prices, kPath)
        .required("factors", &Regress::factors, kPath)
        .required("out", &Regress::out, kPath)
        .optional("portfolio", &Regress::portfolio, kPath)
        .optional("holdings", &Regress::holdings, kPath)
        .flag("include_weekends", &Regress::include_weekends);
  });
}

const RecordBinding<Explain>& explain_spec() {
  return make_spec<Explain>([](RecordBinding<Explain>& s) {
    s.defaulted("backend", &Explain::backend)
        .required("model", &Explain::model, kText)
        .required("artifacts", &Explain::artifacts, kPath)
        .required("question", &Explain::question, kText)
        .list("focus_factors", &Explain::focus_factors)
        .optional("factor_labels", &Explain::factor_labels, kPath);
  });
}

const RecordBinding<ExplainAnalyze>& explain_analyze_spec() {
  return make_spec<ExplainAnalyze>([](RecordBinding<ExplainAnalyze>& s) {
    s.defaulted("backend", &ExplainAnalyze::backend)
        .required("model", &ExplainAnalyze::model, kText)
        .required("analysis_json", &ExplainAnalyze::analysis_json, kPath)
        .required("question", &ExplainAnalyze::question, kText)
        .defaulted("strict_facts", &ExplainAnalyze::strict_facts, kTrueFalse)
        .defaulted("max_bullets", &ExplainAnalyze::max_bullets, kCount);
  });
}

const RecordBinding<Report>& report_spec() {
  return make_spec<Report>([](RecordBinding<Report>& s) {
    s.required("artifacts", &Report::artifacts, kPath)
        .defaulted("format", &Report::format, kText)
        .required("out", &Report::out, kPath);
  });
}

// The eight period options, in their help order, for every record that inherits them.
const RecordBinding<options::PeriodArgs>& period_spec() {
  using A = options::PeriodArgs;
  return make_spec<A>([](RecordBinding<A>& s) {
    s.optional("date_column", &A::date_column, kText)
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
  return make_spec<A>([](RecordBinding<A>& s) {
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
        .list("where", &A::where)
        .flag("exclude_blank_groups", &A::exclude_blank_groups)
        .optional("rank_by", &A::rank_by, kText)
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
    s.required("input", &A::input, kPath)
        .optional("input_new", &A::input_new, kPath)
        .required("metric", &A::metric, kText)
        .defaulted("output_format", &A::output_format)
        .optional("out", &A::out, kPath)
        .include(period_spec());
  });
}

const RecordBinding<AnalyzeSuggestArgs>& analyze_suggest_spec() {
  using A = AnalyzeSuggestArgs;
  return make_spec<A>([](RecordBinding<A>& s) {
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
    s.required("base", &A::base, kPath)
        .required("new", &A::new_, kPath)
        .defaulted("top_movers", &A::top_movers, kCount)
        .defaulted("output_format", &A::output_format)
        .optional("out", &A::out, kPath);
  });
}

// The 23 options of analyze-investigate.
const RecordBinding<InvestigateArgs>& analyze_investigate_spec() {
  using A = InvestigateArgs;
  return make_spec<A>([](RecordBinding<A>& s) {
    s.required("input", &A::input, kPath)
        .required("metric", &A::metric, kText)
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
const RecordBinding<InvestigateWorkflowArgs>& investigate_spec() {
  using A = InvestigateWorkflowArgs;
  return make_spec<A>([](RecordBinding<A>& s) {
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
        .optional("metric", &A::metric, kText)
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

template <class R>
CommandDef leaf(std::string name, const RecordBinding<R>& spec,
                std::optional<std::string> about = std::nullopt) {
  CommandDef cmd;
  cmd.name = std::move(name);
  cmd.about = std::move(about);
  cmd.options = spec.options();
  return cmd;
}

void add_subcommands(CommandDef& root) {
  CommandDef factors;
  factors.name = "factors";
  factors.subcommands.push_back(leaf("fit", fit_spec()));
  factors.subcommands.push_back(leaf("regress", regress_spec()));
  factors.subcommand_required = true;
  factors.help_when_empty = true;
  root.subcommands.push_back(std::move(factors));

  root.subcommands.push_back(leaf("explain", explain_spec()));
  root.subcommands.push_back(leaf("explain-analyze", explain_analyze_spec()));
  root.subcommands.push_back(leaf("report", report_spec()));
  root.subcommands.push_back(leaf("analyze", analyze_spec()));
  root.subcommands.push_back(leaf("analyze-period", analyze_spec()));
  root.subcommands.push_back(leaf("analyze-validate", analyze_spec()));
  root.subcommands.push_back(
      leaf("analyze-investigate", analyze_investigate_spec(),
           "Legacy/specialized numeric-driver decomposition (prefer `investigate` for new workflows)"));
  root.subcommands.push_back(leaf("analyze-drivers", analyze_drivers_spec()));
  root.subcommands.push_back(leaf("analyze-suggest", analyze_suggest_spec()));
  root.subcommands.push_back(leaf("analyze-compare", analyze_compare_spec()));
  root.subcommands.push_back(leaf("investigate", investigate_spec(),
                                  "Guided multi-step change investigation across snapshots/periods"));
}

const Matches& chosen(const Matches& matches) {
  if (!matches.subcommand) throw base::Error("a subcommand is required but one was not provided");
  return *matches.subcommand;
}

}  // namespace

CommandDef build_command_line() {
  CommandDef root;
  root.name = "tallowmere";
  root.about = "Local factor attribution + explainability CLI";
  root.version = "4.2.1";
  root.subcommand_required = true;
  root.help_when_empty = true;
  add_subcommands(root);
  add_generated_help(root);
  return root;
}

const CommandDef& command_line_definition() {
  static const CommandDef definition = build_command_line();
  return definition;
}

Commands commands_from_matches(const Matches& matches) {
  const Matches& sub = chosen(matches);
  const std::string& name = matches.subcommand_name;
  if (name == "factors") {
    const Matches& leaf_matches = chosen(sub);
    if (sub.subcommand_name == "fit") return Factors{fit_spec().convert(leaf_matches)};
    if (sub.subcommand_name == "regress") return Factors{regress_spec().convert(leaf_matches)};
    throw base::Error(base::fmt("the subcommand '{}' wasn't recognized", sub.subcommand_name));
  }
  if (name == "explain") return explain_spec().convert(sub);
  if (name == "explain-analyze") return explain_analyze_spec().convert(sub);
  if (name == "report") return report_spec().convert(sub);
  if (name == "analyze") return Analyze{analyze_spec().convert(sub)};
  if (name == "analyze-period") return AnalyzePeriod{analyze_spec().convert(sub)};
  if (name == "analyze-validate") return AnalyzeValidate{analyze_spec().convert(sub)};
  if (name == "analyze-investigate") return AnalyzeInvestigate{analyze_investigate_spec().convert(sub)};
  if (name == "analyze-drivers") return AnalyzeDrivers{analyze_drivers_spec().convert(sub)};
  if (name == "analyze-suggest") return AnalyzeSuggest{analyze_suggest_spec().convert(sub)};
  if (name == "analyze-compare") return AnalyzeCompare{analyze_compare_spec().convert(sub)};
  if (name == "investigate") return Investigate{investigate_spec().convert(sub)};
  throw base::Error(base::fmt("the subcommand '{}' wasn't recognized", name));
}

}  // namespace tallowmere::cli
