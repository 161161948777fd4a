#include "factor_cli/analysis/compare_command.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/analysis/compare.h"
#include "factor_cli/inputs/json_reports.h"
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

// The whole file as UTF-8 text; `failure` is the message pattern (path, reason).
std::string read_report_text(const std::string& path, std::string_view failure) {
  std::string text;
  try {
    text = base::read_file(fs::path(path));
  } catch (const base::Error& e) {
    throw base::Error(base::fmt(failure, path_text(path), e.message()));
  }
  // The same reason as every other whole-file text reader of the program gives.
  if (!base::is_valid_utf8(text)) {
    throw base::Error(base::fmt(failure, path_text(path), "stream did not contain valid UTF-8"));
  }
  return text;
}

nlohmann::json parse_report(const std::string& text, const std::string& path, std::string_view failure) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The reader's texts start with an internal tag ("[json.exception.parse_error.101] ") that
    // means nothing to a user; the rest says where and what.
    std::string_view reason = e.what();
    if (!reason.empty() && reason.front() == '[') {
      if (size_t end = reason.find("] "); end != std::string_view::npos) reason.remove_prefix(end + 2);
    }
    throw base::Error(base::fmt(failure, path_text(path), reason));
  }
}

}  // namespace

void run_analyze_compare(options::AnalyzeCompareArgs args) {
  const fs::path out = args.out ? fs::path(*args.out) : default_output_path(args.output_format);
  const outputs::ReportFiles files = outputs::report_files(out, outputs::report_form(args.output_format));
  outputs::refuse_unsafe_outputs(outputs::named_out_files(files, args.out),
                                 {{"--base", args.base}, {"--new", args.new_}});
  // The directories come first: they exist even when an input then fails to read.
  outputs::ensure_parent_dir(out);

  // Both files are read before either is parsed, so an unreadable new file is reported before a
  // malformed base file.
  const std::string base_text = read_report_text(args.base, "failed to read base json '{}': {}");
  const std::string new_text = read_report_text(args.new_, "failed to read new json '{}': {}");
  const nlohmann::json base_report = parse_report(base_text, args.base, "failed to parse base json '{}': {}");
  const nlohmann::json new_report = parse_report(new_text, args.new_, "failed to parse new json '{}': {}");
  inputs::require_analysis_report(base_report, "base", args.base);
  inputs::require_analysis_report(new_report, "new", args.new_);

  const AnalysisComparison comparison =
      compare_reports(base_report, new_report, path_text(args.base), path_text(args.new_),
                      static_cast<uint64_t>(args.top_movers));

  // Every file of the format is written before anything is announced.
  const outputs::ReportLines lines{
      .markdown = "Comparison report (markdown) written to ",
      .json = "Comparison report (json) written to ",
      .html = "Comparison report (html) written to ",
      .both_markdown = "Comparison report (markdown) written to ",
      .both_json = "Comparison report (json) written to ",
      .show_path = base::path_text,
  };
  outputs::write_report(files,
                        {[&] { return render_comparison_markdown(comparison); },
                         [&] { return render_comparison_json(comparison); }},
                        lines);
}

}  // namespace tallowmere::analysis
