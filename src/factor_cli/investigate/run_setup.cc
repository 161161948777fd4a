#include "factor_cli/investigate/run_setup.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/csv.h"
#include "base/dates.h"
#include "base/error.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "factor_cli/analysis/report_reader.h"
#include "factor_cli/inputs/investigate_inputs.h"
#include "factor_cli/investigate/coverage.h"
#include "factor_cli/investigate/markdown.h"
#include "factor_cli/investigate/routing.h"
#include "factor_cli/investigate/side_analysis.h"
#include "factor_cli/outputs/report_files.h"
#include "factor_cli/outputs/same_file_guard.h"

namespace tallowmere::investigate {

namespace {

namespace fs = std::filesystem;

// The major global changes list at most this many dimensions.
constexpr size_t kMaxGlobalChanges = 10;

fs::path report_path(const options::InvestigateArgs& settings) {
  return settings.out ? fs::path(*settings.out) : default_investigate_report_path(settings.output_format);
}

// The reports must not land on a file the run reads, nor may two of its inputs be one stream. A
// --profile without --profile-config is the path of a configuration file (the settings have
// refused any other).
void refuse_overwriting_inputs(const options::InvestigateArgs& settings) {
  std::vector<outputs::NamedFile> read;
  outputs::add_named_file(read, "--base", settings.base);
  outputs::add_named_file(read, "--new", settings.new_);
  outputs::add_named_file(read, "--config", settings.config);
  if (settings.profile && !settings.profile_config) {
    read.push_back({"--profile", fs::path(std::string(base::trim(*settings.profile)))});
  }
  outputs::add_named_file(read, "--profile-config", settings.profile_config);
  outputs::add_named_file(read, "--query-file", settings.query_file);
  outputs::add_named_file(read, "--postgres-ca-file", settings.postgres_ca_file);
  const outputs::ReportFiles files =
      outputs::report_files(report_path(settings), outputs::report_form(settings.output_format));
  // Two readers of one stream would split its bytes between them.
  outputs::refuse_one_stream_twice(read);
  outputs::refuse_unsafe_outputs(outputs::named_out_files(files, settings.out), read);
}

// The side analysis with every read failure of a file named by its side and its path as given
// ("cannot read new csv 'b.csv': CSV error: ..."), and memory that runs out in it named by that
// path ("out of memory while reading 'b.csv'"): the base and the new file are read at every
// step, and their messages are otherwise alike. `base` and `new_` are the files the analysis
// reads (a stream's private copy), `given` the inputs as the user named them.
SideAnalyzer naming_side_errors(SideAnalyzer analyze, const std::string& base, const std::string& new_,
                                const inputs::InvestigateInputs& given) {
  return
      [analyze = std::move(analyze), base, new_, given](const std::string& path, const std::string& dimension,
                                                        const std::string& metric, const Scope& scope) {
        const bool is_base = path == base;
        const fs::path& shown = is_base ? given.base : path == new_ ? given.new_ : fs::path(path);
        return base::naming_csv_errors(is_base ? "base csv" : "new csv", shown, [&] {
          return base::naming_memory_while_reading(shown,
                                                   [&] { return analyze(path, dimension, metric, scope); });
        });
      };
}

// The run's dimensions from the coarse to the fine where they nest (hierarchy.h), whether detected
// or named: drilled the other way, a drill into a country would leave its region and continent one
// value each, and the search could never reach them. The top dimension becomes the coarsest of
// its hierarchy, and the drill dimensions the others in that order; where nothing nests, the
// dimensions stay as they were.
void arrange_coarse_to_fine(PreparedInvestigation& p) {
  std::vector<std::string> ordered = p.inputs.hierarchy.coarse_to_fine(p.all_dimensions);
  if (ordered == p.all_dimensions) return;
  p.dimensions.top = ordered.front();
  p.dimensions.drill.assign(ordered.begin() + 1, ordered.end());
  p.all_dimensions = std::move(ordered);
}

}  // namespace

void check_setting_limits(const options::InvestigateArgs& s) {
  if (s.max_depth == 0) throw base::Error("--max-depth must be >= 1");
  if (s.max_branches == 0) throw base::Error("--max-branches must be >= 1");
  if (s.top_movers == 0) throw base::Error("--top-movers must be >= 1");
  if (s.min_delta_abs < 0) throw base::Error("--min-delta-abs must be >= 0");
  if (s.min_score_improvement < 0) throw base::Error("--min-score-improvement must be >= 0");
}

PreparedInvestigation prepare_investigation(const options::InvestigateArgs& settings) {
  refuse_overwriting_inputs(settings);
  PreparedInvestigation p;
  p.mode = classify_question(settings);
  const inputs::InvestigateInputs in = inputs::resolve_investigate_inputs(settings, base::today_utc());

  ComparisonInputs& ci = p.inputs;
  ci.base = in.base.native();
  ci.new_ = in.new_.native();
  ci.is_csv = check_input_kinds(ci.base, ci.new_);
  if (ci.is_csv) {
    // A CSV side is read again and again (its dimensions, then the comparisons): one that
    // arrives as a stream is read once into a private copy, kept until the run ends.
    ci.base = p.stream_copies.emplace_back(in.base).path().native();
    ci.new_ = p.stream_copies.emplace_back(in.new_).path().native();
  } else {
    ci.base_artifact = analysis::read_analysis_report(ci.base, "base", analysis::Utf8Wording::WithOffset);
    ci.new_artifact = analysis::read_analysis_report(ci.new_, "new", analysis::Utf8Wording::WithOffset);
  }
  p.dimensions = resolve_investigate_dimensions(settings, ci.base, ci.new_, ci.is_csv,
                                                ci.base_artifact ? &*ci.base_artifact : nullptr,
                                                ci.new_artifact ? &*ci.new_artifact : nullptr);
  p.all_dimensions = ordered_unique_dimensions(p.dimensions.top, p.dimensions.drill);
  std::optional<CsvSides> sides;
  if (ci.is_csv) {
    // Every name a step may group or filter by (the drill list keeps its own spelling), and the metric.
    std::vector<std::string> columns = p.all_dimensions;
    columns.insert(columns.end(), p.dimensions.drill.begin(), p.dimensions.drill.end());
    std::vector<std::string> metrics;
    if (settings.metric) metrics.push_back(*settings.metric);
    sides.emplace(std::move(columns), std::move(metrics), std::vector<std::string>{ci.base, ci.new_},
                  p.dimensions.detected);
    ci.analyze = naming_side_errors(sides->analyzer(), ci.base, ci.new_, in);
    // A bad TALLOWMERE_THREADS: the steps run one after the other, and the first analysis that
    // reads the setting reports it.
    ci.threads = base::configured_threads_or_one();
  }

  InvestigationRecords& r = p.records;
  r.mode = p.mode;
  r.is_csv = ci.is_csv;
  r.base_label = in.base_label;
  r.new_label = in.new_label;
  const size_t limit = std::min(std::max<size_t>(p.all_dimensions.size(), 3), kMaxGlobalChanges);
  r.major_global_changes = collect_dimension_top_movers(settings, ci, p.mode, p.all_dimensions, limit);
  if (sides) {
    // Every comparison so far read the whole files: their tables are loaded.
    ci.hierarchy = sides->hierarchy(ci.base, ci.new_, p.all_dimensions);
    arrange_coarse_to_fine(p);
  }
  return p;
}

void finish_investigation(const options::InvestigateArgs& settings, InvestigationRecords r,
                          FinishedSteps finished, const ReportClosing& closing) {
  const DimensionComparison* lead = nullptr;
  if (!finished.steps.empty())
    lead = &finished.steps.at(finished.lead_step.value_or(finished.steps.size() - 1));
  r.recommended_next_question =
      recommend_next_question(r.mode, lead, finished.lead_hold ? &*finished.lead_hold : nullptr);
  r.coverage = build_coverage(finished.steps);
  r.graph = build_branch_graph(finished.steps, r.mode);
  const std::string closing_markdown = closing ? closing(r, finished) : std::string();
  r.steps = std::move(finished.steps);
  r.trace = std::move(finished.trace);
  r.stopping_reason = std::move(finished.stopping_reason);
  r.not_drilled = std::move(finished.not_drilled);
  r.settings = settings;

  // Everything that can fail (the closing above asks a model) happens before anything is
  // written: a failed run writes no report. The texts themselves are built as they are written.
  const fs::path out = report_path(settings);
  const outputs::ReportLines lines{
      .markdown = "Investigate report (markdown) written to ",
      .json = "Investigate report (json) written to ",
      .both_markdown = "Investigate report written to ",
      .both_json = "Investigate JSON written to ",
      .show_path = base::path_text,
  };
  auto markdown = [&](base::TextSink& text) {
    write_investigate_markdown(text, r);
    text.append(closing_markdown);
  };
  outputs::write_report(outputs::report_files(out, outputs::report_form(settings.output_format)),
                        {markdown, [&](base::TextSink& text) { write_investigate_json(text, r); }}, lines);
}

}  // namespace tallowmere::investigate
