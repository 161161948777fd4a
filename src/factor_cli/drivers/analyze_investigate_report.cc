#include "factor_cli/drivers/analyze_investigate_report.h"

#include "base/format.h"
#include "base/json_writer.h"
#include "base/markdown_text.h"
#include "base/output.h"
#include "base/strings.h"
#include "factor_cli/outputs/report_files.h"
#include "factor_cli/outputs/report_paths.h"

namespace tallowmere::drivers {

namespace {

std::string window_text(const inputs::PeriodWindows& w) {
  return w.current_start.to_string() + ".." + w.current_end.to_string() + " vs " +
         w.previous_start.to_string() + ".." + w.previous_end.to_string();
}

constexpr size_t kSummarySignals = 3;

}  // namespace

std::vector<std::string> investigate_summary_lines(const InvestigateDriversResult& result,
                                                   options::DriverContribView view) {
  std::vector<std::string> lines = {
      result.metric + " change: " + base::format_fixed_plus(result.metric_change_pct, 1) + "%",
      "",
      "Window: " + window_text(result.windows),
      "",
      "Decomposition mode: " + result.decomposition.mode,
      "",
      "Driver contributions",
  };
  for (const auto& d : result.drivers) {
    std::string pct = base::format_fixed_plus(d.contrib_pct, 1) + "%";
    std::string delta = "delta=" + base::format_fixed_plus(d.delta, 2);
    switch (view) {
      case options::DriverContribView::Percent:
        lines.push_back("- " + d.name + ": " + pct);
        break;
      case options::DriverContribView::Amount:
        lines.push_back("- " + d.name + ": " + delta);
        break;
      case options::DriverContribView::Both:
        lines.push_back("- " + d.name + ": " + pct + " | " + delta);
        break;
    }
  }
  lines.push_back("");
  lines.push_back("Closure check");
  lines.push_back("- explained: " + base::format_fixed_plus(result.explained_pct, 1) + "% (" +
                  base::format_shortest(result.explained_share_pct) + "%)");
  lines.push_back("- residual: " + base::format_fixed_plus(result.decomposition.residual_pct, 1) + "% (" +
                  base::format_signed_amount(result.decomposition.residual_amount) + ")");
  const auto& signals = result.decomposition.signals;
  if (!signals.empty()) {
    lines.push_back("");
    lines.push_back("Residual segments");
    for (size_t i = 0; i < signals.size() && i < kSummarySignals; ++i)
      lines.push_back(signal_line(signals[i]));
  }
  return lines;
}

void print_investigate_summary(const InvestigateDriversResult& result, options::DriverContribView view) {
  for (const std::string& line : investigate_summary_lines(result, view)) {
    base::print_line(base::escape_control(line));
  }
}

void write_investigate_drivers_markdown(base::TextSink& md, const InvestigateDriversResult& result) {
  md += "# Investigate Report\n\n";
  md += "- Input: " + base::markdown_text(result.input) + "\n";
  md += "## " + base::markdown_text(result.metric) +
        " change: " + base::format_fixed_plus(result.metric_change_pct, 2) + "%\n\n";
  md += "Window: " + base::markdown_code_span(window_text(result.windows)) + "\n\n";
  md += "Decomposition mode: " + base::markdown_code_span(result.decomposition.mode) + "\n\n";
  md += "## Driver contributions\n\n";
  md += "| Driver | Contribution % | Delta |\n";
  md += "|---|---:|---:|\n";
  for (const auto& d : result.drivers) {
    md += "| " + base::markdown_text(d.name) + " | " + base::format_fixed_plus(d.contrib_pct, 2) + "% | " +
          base::format_fixed_plus(d.delta, 4) + " |\n";
  }
  md += "\n## Closure check\n\n";
  md += "- explained: " + base::format_fixed_plus(result.explained_pct, 2) + "% (" +
        base::format_shortest(result.explained_share_pct) + "%)\n";
  md += "- residual: " + base::format_fixed_plus(result.decomposition.residual_pct, 2) + "% (" +
        base::format_signed_amount(result.decomposition.residual_amount) + ").\n";
  if (!result.decomposition.signals.empty()) {
    md += "\n## Residual segments\n\n";
    for (const auto& s : result.decomposition.signals) md += signal_markdown_line(s) + "\n";
  }
}

void write_investigate_drivers_json(base::TextSink& out, const InvestigateDriversResult& result,
                                    options::DriverContribView view) {
  base::JsonWriter json(out, base::JsonStyle::Pretty);
  json.begin_sorted_object();
  json.field("contribution_view", options::name(view));
  json.field("current_metric", result.current_total);
  json.field("date_column", result.date_column);
  json.field("decomposition_mode", result.decomposition.mode);
  json.key("drivers").begin_array();
  for (const auto& d : result.drivers) {
    json.begin_sorted_object()
        .field("contrib_pct", d.contrib_pct)
        .field("delta", d.delta)
        .field("name", d.name);
    json.end_object();
  }
  json.end_array();
  json.field("input", result.input);
  json.field("metric", result.metric);
  json.field("metric_change_pct", result.metric_change_pct);
  json.field("previous_metric", result.previous_total);
  json.key("residual");
  serialize_residual_summary(
      json, ResidualSummary{result.decomposition.residual_pct, result.decomposition.residual_amount,
                            result.decomposition.signals});
  const inputs::PeriodWindows& w = result.windows;
  json.key("window")
      .begin_sorted_object()
      .field("current_end", w.current_end.to_string())
      .field("current_start", w.current_start.to_string())
      .field("previous_end", w.previous_end.to_string())
      .field("previous_start", w.previous_start.to_string())
      .end_object();
  json.end_object();
  json.finish();
}

std::filesystem::path investigate_report_path(const options::AnalyzeInvestigateArgs& args) {
  return args.out ? std::filesystem::path(*args.out) : outputs::investigate_artifact_path(args);
}

void write_investigate_reports(const InvestigateDriversResult& result,
                               const options::AnalyzeInvestigateArgs& args) {
  const std::filesystem::path out = investigate_report_path(args);
  const outputs::ReportLines lines{
      .markdown = "Investigate (markdown) written to ",
      .json = "Investigate (json) written to ",
      .both_markdown = "Investigate written to ",
      .both_json = "Investigate JSON written to ",
  };
  outputs::write_report(
      outputs::report_files(out, outputs::report_form(args.output_format)),
      {[&](base::TextSink& md) { write_investigate_drivers_markdown(md, result); },
       [&](base::TextSink& json) { write_investigate_drivers_json(json, result, args.driver_contrib); }},
      lines);
}

}  // namespace tallowmere::drivers
