#include "factor_cli/analysis/analyze_command.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/csv.h"
#include "base/dates.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/output.h"
#include "base/strings.h"
#include "factor_cli/analysis/analyze_segments.h"
#include "factor_cli/analysis/brief.h"
#include "factor_cli/analysis/filters.h"
#include "factor_cli/analysis/number_text.h"
#include "factor_cli/inputs/analyze_input.h"
#include "factor_cli/inputs/periods.h"
#include "factor_cli/inputs/profiles.h"
#include "factor_cli/options/list_items.h"
#include "factor_cli/outputs/report_files.h"
#include "factor_cli/outputs/report_paths.h"
#include "factor_cli/outputs/same_file_guard.h"

namespace tallowmere::analysis {

namespace {

using options::AnalyzeOutputFormat;

// "artifacts/analyze_<stem>.<ext>": the stem of --input ("analysis" without one, or when it is
// blank), not prefixed twice, with the extension of the output format.
std::filesystem::path default_output_path(const options::AnalyzeArgs& args) {
  std::filesystem::path input = args.input ? std::filesystem::path(*args.input) : std::filesystem::path();
  std::filesystem::path path =
      outputs::default_artifact_path("analyze_", input, args.output_format == AnalyzeOutputFormat::Json);
  if (args.output_format == AnalyzeOutputFormat::Html) path.replace_extension("html");
  return path;
}

AnalysisSettings settings_from(const options::AnalyzeArgs& args, std::string csv_path,
                               std::optional<inputs::PeriodSelection> period) {
  return AnalysisSettings{
      .input = std::move(csv_path),
      .profile = args.profile,
      .group_by = args.group_by,
      .auto_group_k = args.auto_group_k,
      .metrics = args.metrics,
      .count_only = args.count_only,
      .agg = args.agg,
      .percentiles = args.percentiles,
      .normalize_text_groups = args.normalize_text_groups,
      .word_freq = args.word_freq,
      .period = std::move(period),
      .where = args.where,
      .exclude_blank_groups = args.exclude_blank_groups,
      .rank_by = args.rank_by,
      .top = args.top,
      .top_insights = args.top_insights,
      .opportunity_min_records = args.opportunity_min_records,
      .min_records = args.min_records,
      .alert_top5_share = args.alert_top5_share,
      .alert_blank_share = args.alert_blank_share,
      .alert_rule = args.alert_rule,
  };
}

// The reports must not land on a file the run reads (the data, the profile file, the query file),
// nor may two of those be one stream.
void refuse_overwriting_inputs(const options::AnalyzeArgs& args, const outputs::ReportFiles& files) {
  std::vector<outputs::NamedFile> read;
  outputs::add_named_file(read, "--input", args.input);
  outputs::add_named_file(read, "--profile-config", args.profile_config);
  outputs::add_named_file(read, "--query-file", args.query_file);
  outputs::add_named_file(read, "--postgres-ca-file", args.postgres_ca_file);
  outputs::refuse_one_stream_twice(read);
  outputs::refuse_unsafe_outputs(outputs::named_out_files(files, args.out), read);
}

// A report that is empty for a reason the user can fix is still written, and the run still
// succeeds; one line on standard error says why it is empty: filters that matched no record, or
// period windows that none of the records counted falls in.
// `profile_min_records`: whether --min-records came from the profile rather than the command line.
void warn_about_empty_report(const AnalysisResult& r, bool profile_min_records, base::PendingLines& out) {
  if (!r.filters.empty() && r.records_read > 0 && r.records_filtered_out == r.records_read) {
    out.warning(no_record_matches_warning(r.filters, r.records_read));
  } else if (r.period && r.records > 0 && r.period->totals.current_records == 0 &&
             r.period->totals.previous_records == 0) {
    out.warning(inputs::empty_windows_warning(r.period->selection, r.period->dates));
  } else if (r.rows.empty() && r.segments_left_out > 0) {
    const uint64_t n = r.settings.min_records;
    out.warning(base::fmt(
        "--min-records {}{} left out all {} segment{}, each of fewer than {} records, so none is left; pass "
        "a lower --min-records to see them",
        n, profile_min_records ? base::fmt(" (from --profile {})", r.settings.profile.value_or("")) : "",
        r.segments_left_out, r.segments_left_out == 1 ? "" : "s", n));
  }
}

// A period comparison where one window holds records and the other none reads as a change from
// or to nothing in every figure: one line on standard error names the empty window, what the
// other holds and where the records' dates lie.
void warn_about_one_empty_window(const AnalysisResult& r, base::PendingLines& out) {
  if (!r.period) return;
  const PeriodGroupTotals& t = r.period->totals;
  if ((t.current_records == 0) == (t.previous_records == 0)) return;
  out.warning(base::fmt("no record falls in the {} window: {}",
                        t.current_records == 0 ? "current" : "previous",
                        inputs::windows_and_dates(r.period->selection, t.current_records, t.previous_records,
                                                  r.period->dates)));
}

// A period comparison whose windows hold records without a value of the primary metric compares
// figures over the values present: one line on standard error names the metric and how many
// records of each window lack a value, so that a group whose records lost their values is not
// taken for one whose figure moved.
void warn_about_records_without_value(const AnalysisResult& r, base::PendingLines& out) {
  if (!r.period || !r.primary_metric) return;
  const PeriodGroupTotals& t = r.period->totals;
  if (!t.has_records_without_value()) return;
  out.warning(base::fmt(
      "{} of {} in the current window and {} of {} in the previous have no value of '{}' (an empty cell or "
      "text that is not a number): the period figures are over the values present, and the brief's group "
      "drivers say where those records differ between the windows",
      t.current_without_value(), records_text(t.current_records), t.previous_without_value(),
      records_text(t.previous_records), *r.primary_metric));
}

}  // namespace

void run_analyze(options::AnalyzeArgs args) {
  const uint64_t typed_min_records = args.min_records;
  args = inputs::apply_analyze_profile(std::move(args));
  const bool profile_min_records = args.min_records != typed_min_records;
  std::optional<inputs::PeriodSelection> period = inputs::resolve_analyze_period(args, base::today_utc());

  const std::filesystem::path out = args.out ? std::filesystem::path(*args.out) : default_output_path(args);
  const outputs::ReportFiles files = outputs::report_files(out, outputs::report_form(args.output_format));
  refuse_overwriting_inputs(args, files);
  outputs::ensure_parent_dir(out);

  inputs::AnalyzeInput input = inputs::resolve_analyze_input(args);
  // The brief and the report are written straight from the analysis into their files, neither
  // built whole first: the JSON report of millions of segments would take more memory than the
  // analysis itself.
  const AnalysisReport report(base::naming_csv_errors("input", input.csv_path, [&] {
    return compute_analysis(settings_from(args, input.csv_path, std::move(period)));
  }));
  const AnalysisResult& result = *report.result();

  outputs::ReportLines lines{
      .markdown = "Analysis (markdown) written to ",
      .json = "Analysis (json) written to ",
      .html = "Analysis (html) written to ",
      .both_markdown = "Analysis written to ",
      .both_json = "Analysis JSON written to ",
  };
  // Group names are header cells: the line shows a line feed or a terminal escape in one escaped.
  lines.after.line(base::fmt("Detected/used groups: {}", options::join_list_items(result.group_by)));
  warn_about_empty_report(result, profile_min_records, lines.after);
  warn_about_one_empty_window(result, lines.after);
  warn_about_records_without_value(result, lines.after);
  outputs::write_report(files,
                        {[&](base::TextSink& out) { write_brief(out, result); },
                         [&](base::TextSink& out) { report.write_text(out); }},
                        lines);
}

}  // namespace tallowmere::analysis
