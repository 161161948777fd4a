#include "factor_cli/analysis/compare_command.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/output.h"
#include "base/strings.h"
#include "factor_cli/analysis/compare.h"
#include "factor_cli/analysis/report_reader.h"
#include "factor_cli/outputs/report_files.h"
#include "factor_cli/outputs/report_paths.h"
#include "factor_cli/outputs/same_file_guard.h"

namespace tallowmere::analysis {

namespace {

namespace fs = std::filesystem;

using base::path_text;

fs::path default_output_path(options::CompareOutputFormat format) {
  switch (format) {
    case options::CompareOutputFormat::Html:
      return "artifacts/analysis_compare.html";
    case options::CompareOutputFormat::Json:
      return "artifacts/analysis_compare.json";
    case options::CompareOutputFormat::Md:
    case options::CompareOutputFormat::Both:
      break;
  }
  return "artifacts/analysis_compare.md";
}

// The comparison, and the warning for two reports that are not the same analysis.
struct ComparisonRun {
  AnalysisComparison comparison;
  std::optional<std::string> warning;
};

ComparisonRun read_and_compare(const options::AnalyzeCompareArgs& args) {
  // Every read failure is reported before any parse failure, and every parse failure before a
  // file that is no report: an unreadable new file is reported before a malformed base file.
  const auto [base_file, new_file] = read_report_files(args.base, args.new_, Utf8Wording::Plain);
  base_file.check_parsed();
  new_file.check_parsed();
  base_file.check_analysis_report();
  new_file.check_analysis_report();
  return base::naming_out_of_memory(
      [] { return std::string("comparing the reports"); },
      [&] {
        return ComparisonRun{
            .comparison = compare_reports(base_file.contents, new_file.contents, path_text(args.base),
                                          path_text(args.new_), static_cast<uint64_t>(args.top_movers)),
            .warning = comparison_mismatch_warning(base_file.contents, new_file.contents,
                                                   path_text(args.base), path_text(args.new_)),
        };
      });
}

}  // namespace

void run_analyze_compare(options::AnalyzeCompareArgs args) {
  const fs::path out = args.out ? fs::path(*args.out) : default_output_path(args.output_format);
  const outputs::ReportFiles files = outputs::report_files(out, outputs::report_form(args.output_format));
  const std::vector<outputs::NamedFile> read = {{"--base", args.base}, {"--new", args.new_}};
  // Two readers of one stream would split its bytes between them.
  outputs::refuse_one_stream_twice(read);
  outputs::refuse_unsafe_outputs(outputs::named_out_files(files, args.out), read);
  // The directories come first: they exist even when an input then fails to read.
  outputs::ensure_parent_dir(out);

  const ComparisonRun run = read_and_compare(args);
  const AnalysisComparison& comparison = run.comparison;

  // Every file of the format is written before anything is announced.
  outputs::ReportLines lines{
      .markdown = "Comparison report (markdown) written to ",
      .json = "Comparison report (json) written to ",
      .html = "Comparison report (html) written to ",
      .both_markdown = "Comparison report (markdown) written to ",
      .both_json = "Comparison report (json) written to ",
      .show_path = base::path_text,
  };
  // The run is kept (the reports may still be what was wanted); the warning says why its figures
  // may read as 0.
  if (run.warning) lines.after.warning(*run.warning);
  if (const std::optional<std::string> warning = records_without_value_warning(comparison))
    lines.after.warning(*warning);
  outputs::write_report(files,
                        {[&](base::TextSink& out) { write_comparison_markdown(out, comparison); },
                         [&](base::TextSink& out) { write_comparison_json(out, comparison); }},
                        lines);
}

}  // namespace tallowmere::analysis
