// The option records of the subcommands: plain values that the command line fills and dispatch
// hands, by value, to exactly one run operation.
//
// Callers may rely on:
//   - field names are the option names with "-" turned into "_" (`--group-by` fills `group_by`),
//     in the order the options are declared and listed in help; the one exception is `new`,
//     which C++ reserves, spelled `new_` here (the option is still `--new`); the eight period
//     options are declared once, in `PeriodArgs`, which a record taking them inherits, and a
//     comment in the record marks where help lists them;
//   - the default written in a field's declaration is the option's default: the command line
//     shows it in help as "[default: ...]" and a record parsed without the option holds exactly
//     that value, so a run can compare a field with a default-constructed record to learn
//     whether the user left it alone;
//   - an optional value is `std::optional` and empty when its option was not given; a list is
//     empty when its option was not given and otherwise holds every item of every occurrence,
//     split at "," in command-line order (empty items kept); an item holds a comma only where
//     the user quoted it (options/list_items.h), and then without its quotes, except the
//     clauses of `where`, which keep them for the clause reader; a single column name
//     (`metric`, `date_column`, `rank_by`) given in double quotes arrives without them;
//   - paths are byte strings exactly as the operating system delivered them (not necessarily
//     UTF-8, never empty when given); texts are valid UTF-8 (possibly empty);
//   - unsigned counts are `size_t`, unsigned 64-bit values `uint64_t`, decimal numbers `double`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "factor_cli/options/value_sets.h"

namespace tallowmere::options {

// The period options, declared once and inherited by each record that takes them: analyze
// (with analyze-period and analyze-validate), analyze-drivers, analyze-investigate and investigate.
struct PeriodArgs {
  std::optional<std::string> date_column;
  std::optional<TimeGrain> time_grain;
  std::optional<PeriodKind> period;
  std::optional<std::string> anchor_date;
  std::optional<std::string> current_start;
  std::optional<std::string> current_end;
  std::optional<std::string> previous_start;
  std::optional<std::string> previous_end;

  bool operator==(const PeriodArgs&) const = default;
};

// factors fit.
struct FitArgs {
  std::string prices;  // required path
  size_t k = 5;
  bool k_auto = false;                   // flag
  std::string out;                       // required path
  std::optional<std::string> portfolio;  // path
  std::optional<std::string> holdings;   // path
  bool include_weekends = false;         // flag

  bool operator==(const FitArgs&) const = default;
};

// factors regress.
struct RegressArgs {
  std::string prices;                    // required path
  std::string factors;                   // required path
  std::string out;                       // required path
  std::optional<std::string> portfolio;  // path
  std::optional<std::string> holdings;   // path
  bool include_weekends = false;         // flag

  bool operator==(const RegressArgs&) const = default;
};

// explain.
struct ExplainArgs {
  LlmBackend backend = LlmBackend::Local;
  std::string model;                         // required text
  std::string artifacts;                     // required path
  std::string question;                      // required text
  std::vector<std::string> focus_factors;    // list of text
  std::optional<std::string> factor_labels;  // path

  bool operator==(const ExplainArgs&) const = default;
};

// explain-analyze.
struct ExplainAnalyzeArgs {
  LlmBackend backend = LlmBackend::Local;
  std::string model;          // required text
  std::string analysis_json;  // required path
  std::string question;       // required text
  bool strict_facts = true;   // true/false option (takes a value)
  size_t max_bullets = 5;

  bool operator==(const ExplainAnalyzeArgs&) const = default;
};

// report.
struct ReportArgs {
  std::string artifacts;            // required path
  std::string format = "markdown";  // free text
  std::string out;                  // required path

  bool operator==(const ReportArgs&) const = default;
};

// analyze, analyze-period and analyze-validate (one record, the same 36 options on each).
struct AnalyzeArgs : PeriodArgs {
  std::optional<std::string> input;  // path
  std::optional<std::string> postgres_url;
  PostgresSslMode postgres_ssl_mode = PostgresSslMode::Prefer;
  std::optional<std::string> postgres_ca_file;  // path
  std::optional<std::string> query;
  std::optional<std::string> query_file;  // path
  std::optional<std::string> profile;
  std::optional<std::string> profile_config;  // path
  std::vector<std::string> group_by;
  size_t auto_group_k = 5;
  std::vector<std::string> metrics;
  bool count_only = false;  // flag
  MetricAggregation agg = MetricAggregation::Sum;
  std::vector<Percentile> percentiles;
  bool normalize_text_groups = false;  // flag
  bool word_freq = false;              // flag
  // here help lists the period options (PeriodArgs), --date-column to --previous-end
  std::vector<std::string> where;
  bool exclude_blank_groups = false;  // flag
  std::optional<std::string> rank_by;
  size_t top = 20;
  size_t top_insights = 0;
  uint64_t opportunity_min_records = 2;
  uint64_t min_records = 1;
  std::optional<double> alert_top5_share;
  std::optional<double> alert_blank_share;
  std::vector<std::string> alert_rule;
  std::optional<std::string> out;  // path
  AnalyzeOutputFormat output_format = AnalyzeOutputFormat::Both;

  bool operator==(const AnalyzeArgs&) const = default;
};

// analyze-drivers.
struct AnalyzeDriversArgs : PeriodArgs {
  std::string input;                     // required path
  std::optional<std::string> input_new;  // path
  std::string metric;                    // required text
  OutputFormat output_format = OutputFormat::Both;
  std::optional<std::string> out;  // path
  // here help lists the period options (PeriodArgs), --date-column to --previous-end

  bool operator==(const AnalyzeDriversArgs&) const = default;
};

// analyze-suggest.
struct AnalyzeSuggestArgs {
  std::string input;  // required path
  std::string out;    // required path
  std::string profile_name = "suggested";
  size_t auto_group_k = 3;
  size_t max_metrics = 3;
  size_t sample_rows = 2000;
  SampleMode sample_mode = SampleMode::Head;
  uint64_t sample_seed = 42;
  std::optional<std::string> out_profile;  // path
  ProfileFormat profile_format = ProfileFormat::Toml;
  SuggestOutputFormat output_format = SuggestOutputFormat::Both;

  bool operator==(const AnalyzeSuggestArgs&) const = default;
};

// analyze-compare.
struct AnalyzeCompareArgs {
  std::string base;  // required path
  std::string new_;  // required path, option --new
  size_t top_movers = 10;
  CompareOutputFormat output_format = CompareOutputFormat::Both;
  std::optional<std::string> out;  // path

  bool operator==(const AnalyzeCompareArgs&) const = default;
};

// analyze-investigate.
struct AnalyzeInvestigateArgs : PeriodArgs {
  std::string input;   // required path
  std::string metric;  // required text
  std::vector<std::string> drivers;
  std::vector<std::string> driver_include;
  std::vector<std::string> driver_exclude;
  std::optional<DriverPreset> driver_preset;
  AutoDriverMode auto_drivers = AutoDriverMode::Deterministic;
  bool dedup_drivers = true;  // true/false option (takes a value)
  DriverContribView driver_contrib = DriverContribView::Percent;
  size_t top_drivers = 3;
  OutputFormat output_format = OutputFormat::Both;
  std::optional<std::string> out;  // path
  size_t max_id_drivers = 3;
  size_t max_cat_drivers = 2;
  size_t max_num_drivers = 2;
  // here help lists the period options (PeriodArgs), --date-column to --previous-end

  bool operator==(const AnalyzeInvestigateArgs&) const = default;
};

// investigate.
struct InvestigateArgs : PeriodArgs {
  std::string question = "";
  std::optional<InvestigateMode> mode;
  std::optional<std::string> config;  // path
  std::optional<std::string> profile;
  std::optional<std::string> profile_config;  // path
  std::optional<std::string> base;            // path
  std::optional<std::string> new_;            // path, option --new
  std::optional<std::string> postgres_url;
  PostgresSslMode postgres_ssl_mode = PostgresSslMode::Prefer;
  std::optional<std::string> postgres_ca_file;  // path
  std::optional<std::string> query;
  std::optional<std::string> query_file;  // path
  std::optional<std::string> metric;
  // here help lists the period options (PeriodArgs), --date-column to --previous-end
  std::vector<std::string> dimensions;
  std::vector<std::string> drill_fields;
  size_t max_depth = 2;
  size_t max_branches = 3;
  double min_contribution = 5.0;
  double min_delta_abs = 0.0;
  double min_score_improvement = 0.0;
  uint64_t min_slice_rows = 5;
  size_t top_movers = 12;
  PlannerKind planner = PlannerKind::Deterministic;
  LlmBackend planner_backend = LlmBackend::Local;
  std::optional<std::string> planner_model;
  bool verbose = false;  // flag
  bool trace = false;    // flag
  OutputFormat output_format = OutputFormat::Both;
  std::optional<std::string> out;  // path

  bool operator==(const InvestigateArgs&) const = default;
};

}  // namespace tallowmere::options
