/*
 * Renders an InvestigateDriversResult as summary lines for standard output, a markdown report and
 * a sorted-key JSON report, and writes the report files. The summary and the markdown share
 * helpers for percentages, deltas, the closure lines, the left-out bullets and the note on missing
 * residual segments. They differ in decimals (1 and 2 in the summary, 2 and 4 in the markdown) and
 * in passing names through as_written or base::markdown_text. Every percentage goes through
 * pct_text, which also receives the previous total so a split from 0 can be written as not
 * available. write_investigate_reports resolves the path and hands both writers to
 * outputs::write_report.
 */
#include "factor_cli/drivers/analyze_investigate_report.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "base/json_writer.h"
#include "base/markdown_text.h"
#include "base/output.h"
#include "base/strings.h"
#include "factor_cli/drivers/residual_signals.h"
#include "factor_cli/drivers/split_percent.h"
#include "factor_cli/outputs/report_files.h"
#include "factor_cli/outputs/report_paths.h"

namespace tallowmere::drivers {

namespace {

// The current window comes first, then " vs " and the previous window, each as start..end from the
// dates' to_string.
std::string window_text(const inputs::PeriodWindows& w) {
  return w.current_start.to_string() + ".." + w.current_end.to_string() + " vs " +
         w.previous_start.to_string() + ".." + w.previous_end.to_string();
}

// Caps the residual segments the summary lists; the markdown lists every one.
constexpr size_t kSummarySignals = 3;

// "1 other driver", "2 other drivers".
std::string others_name(const OtherDrivers& others) {
  return std::to_string(others.count) + (others.count == 1 ? " other driver" : " other drivers");
}

// True when any used driver carries a reason; this gates the summary's "Drivers not shown"
// section.
bool any_not_shown(const InvestigateDriversResult& result) {
  return std::any_of(result.uses.begin(), result.uses.end(),
                     [](const DriverUse& u) { return !u.reason.empty(); });
}

// Said beside the mode when the shares are the heuristic's.
constexpr std::string_view kHeuristicNote =
    "Shares are heuristic: each driver takes the sign of its own change and a part of the metric's "
    "change in proportion to the size of its log ratio (or of its change); the residual is the rest.";

// A percentage of the split (none where it does not exist: from a previous total of 0, or of a
// value that is none), and the metric's change, which is one.
std::string pct_text(const InvestigateDriversResult& result, double pct, unsigned decimals) {
  // The sign is dropped at the same number of decimals the text shows, so a value that rounds to 0
  // is never written with a minus sign.
  return percent_text(unsigned_when_shown_zero(pct, decimals), result.previous_total, decimals);
}

std::string change_text(const InvestigateDriversResult& result, unsigned decimals) {
  return pct_text(result, result.metric_change_pct, decimals);
}

std::string amount_text(double amount) {
  // The zero check uses two decimals, the precision the signed, grouped amounts are written with.
  return base::format_signed_amount(unsigned_when_shown_zero(amount, 2));
}

// A driver's amount and what it counts: "-2.00 records", "+40.00 in revenue".
std::string delta_text(const InvestigateDriversResult& result, const DriverContribution& d, unsigned decimals,
                       std::string (*shown)(std::string_view)) {
  // The plus-signed fixed figure comes first, then the unit picked by the delta's kind; a metric
  // or column name goes through `shown` so the markdown can escape it.
  std::string text = base::format_fixed_plus(unsigned_when_shown_zero(d.delta, decimals), decimals) + " ";
  switch (d.unit.kind) {
    case DeltaUnit::Kind::Metric:
      return text + "in " + shown(result.metric);
    case DeltaUnit::Kind::Records:
      return text + "records";
    case DeltaUnit::Kind::DistinctValues:
      return text + "distinct values";
    case DeltaUnit::Kind::Column:
      return text + "in " + shown(d.unit.column);
  }
  // Reached only when the kind matches no case; the figure is then written without a unit.
  return text;
}

// Identity formatter for the plain summary, with the same signature as base::markdown_text so
// either can be passed as `shown`.
std::string as_written(std::string_view text) { return std::string(text); }

std::string explained_line(const InvestigateDriversResult& result, unsigned decimals) {
  // explained_pct in points of the split, followed in parentheses by explained_share_pct as a
  // share of the metric's change.
  return "- explained: " + pct_text(result, result.explained_pct, decimals) + " (" +
         share_text(result.explained_share_pct) + ")";
}

std::string residual_line(const InvestigateDriversResult& result, unsigned decimals) {
  return "- residual: " + pct_text(result, result.decomposition.residual_pct, decimals) + " (" +
         amount_text(result.decomposition.residual_amount) + ")";
}

// What the fit left out, when it left a record out: a lead line, then one bullet per window and
// one per column, names shown through `shown`.
constexpr std::string_view kLeftOutWhich =
    "without a number in a column the fit reads; what they carry stays in the residual";

std::string left_out_window(const InvestigateDriversResult& result, std::string_view window,
                            const FitWindow& w, std::string (*shown)(std::string_view)) {
  // For example "3 of 40 records"; the word is singular only when the window holds exactly 1
  // record.
  std::string line = "- " + std::string(window) + " window: " + std::to_string(w.left_out) + " of " +
                     std::to_string(w.records) + (w.records == 1 ? " record" : " records");
  // The metric clause is added only when some left-out record held a metric value.
  if (w.left_out_with_metric > 0)
    line += ", with " + amount_text(w.left_out_metric) + " in " + shown(result.metric);
  return line;
}

std::vector<std::string> left_out_bullets(const InvestigateDriversResult& result,
                                          std::string (*shown)(std::string_view)) {
  const FitLeftOut& left_out = result.decomposition.left_out;
  // The current window's bullet comes before the previous one, then one bullet per column in the
  // order left_out.columns holds.
  std::vector<std::string> lines = {left_out_window(result, "current", left_out.current, shown),
                                    left_out_window(result, "previous", left_out.previous, shown)};
  for (const LeftOutColumn& c : left_out.columns) {
    lines.push_back("- no number in " + shown(c.name) + ": " + std::to_string(c.current) +
                    " in the current window, " + std::to_string(c.previous) + " in the previous");
  }
  return lines;
}

// Why a residual large enough to search (residual_search_triggered) lists no segment; nothing
// when it lists some, or is too small to search.
std::optional<std::string> no_segments_note(const InvestigateDriversResult& result) {
  const DriverDecomposition& d = result.decomposition;
  // Any listed segment means nothing needs explaining.
  if (!d.signals.empty()) return std::nullopt;
  if (!d.searched) {
    // A regression searches whenever its residual is large enough; a heuristic never can.
    if (d.mode != "heuristic" ||
        !residual_search_triggered_on_base(d.residual_amount, d.residual_pct, result.previous_total))
      return std::nullopt;
    return "none searched: the split is heuristic, which leaves no record a residual of its own";
  }
  const ResidualSearch& s = *d.searched;
  // The search ran but found no column of either kind to look at.
  if (s.numeric + s.categorical == 0) {
    return "none: no column is left to search besides the metric, the date and the drivers";
  }
  const std::string numeric = "no numeric column correlates with the residual (|r| of " +
                              base::format_shortest(kMinCorrelation) + " or more)";
  // With no categorical column only the numeric clause is given.
  if (s.categorical == 0) return "none: no categorical column to search, and " + numeric;
  // The mean as the report's amounts write it ("+1,000.00"), without the sign and the cents.
  const std::string amount = base::format_signed_amount(kMinGroupMean);
  // Keeps the characters after the sign up to the decimal point: in "+1,000.00" the point is at
  // index 6, so 5 characters from index 1 give "1,000".
  const std::string mean = amount.substr(1, amount.find('.') - 1);
  const std::string categorical = "no value of a categorical column carries a mean residual of " + mean +
                                  " or more over " + std::to_string(kMinGroupRows) + " records or more";
  // With no numeric column only the categorical clause is given; with both, the categorical clause
  // comes first.
  if (s.numeric == 0) return "none lines up: " + categorical;
  return "none lines up: " + categorical + ", and " + numeric;
}

bool heuristic_shares(const InvestigateDriversResult& result) {
  // The heuristic note needs at least one contribution row, shown or among the others; with no row
  // it would explain shares that do not exist.
  return result.decomposition.mode == "heuristic" && (!result.drivers.empty() || result.others.count > 0);
}

// "fit_left_out": the records the fit left out per window, with the metric they hold, and per
// column; written only when it left one out.
void write_left_out_json(base::JsonWriter& json, const FitLeftOut& left_out) {
  // Added in key order like every other object in the report: columns, current, previous, and
  // within each column current_records, name, previous_records.
  json.key("fit_left_out").begin_sorted_object();
  json.key("columns").begin_array();
  for (const LeftOutColumn& c : left_out.columns) {
    json.begin_sorted_object()
        .field("current_records", static_cast<uint64_t>(c.current))
        .field("name", c.name)
        .field("previous_records", static_cast<uint64_t>(c.previous))
        .end_object();
  }
  json.end_array();
  // Iterates the two windows through pointers, so each writes its own key with the same three
  // fields.
  for (const auto& [name, w] : {std::pair{"current", &left_out.current}, {"previous", &left_out.previous}}) {
    json.key(name)
        .begin_sorted_object()
        .field("left_out_metric", w->left_out_metric)
        .field("left_out_records", static_cast<uint64_t>(w->left_out))
        .field("records", static_cast<uint64_t>(w->records))
        .end_object();
  }
  json.end_object();
}

}  // namespace

std::vector<std::string> investigate_summary_lines(const InvestigateDriversResult& result,
                                                   options::DriverContribView view) {
  // Empty strings stand for blank lines between sections; the change is written with one decimal
  // here.
  std::vector<std::string> lines = {
      result.metric + " change: " + change_text(result, 1), "", "Window: " + window_text(result.windows), "",
      "Decomposition mode: " + result.decomposition.mode,   "",
  };
  if (heuristic_shares(result)) {
    lines.push_back(std::string(kHeuristicNote));
    lines.push_back("");
  }
  // The left-out section appears only when the fit left some record out.
  if (result.decomposition.left_out.any()) {
    lines.push_back("Left out of the fit (records " + std::string(kLeftOutWhich) + ")");
    for (std::string& line : left_out_bullets(result, as_written)) lines.push_back(std::move(line));
    lines.push_back("");
  }
  lines.push_back("Driver contributions");
  for (const auto& d : result.drivers) {
    std::string pct = pct_text(result, d.contrib_pct, 1);
    std::string delta = "delta=" + delta_text(result, d, 2, as_written);
    // The view picks the percentage, the delta or both; both strings are built every time.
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
  // Cut rows are folded into one line carrying their summed percentage and no delta.
  if (result.others.count > 0) {
    lines.push_back("- " + others_name(result.others) + ": " +
                    pct_text(result, result.others.contrib_pct, 1));
  }
  lines.push_back("");
  lines.push_back("Closure check");
  lines.push_back(explained_line(result, 1));
  lines.push_back(residual_line(result, 1));
  const auto& signals = result.decomposition.signals;
  if (!signals.empty()) {
    lines.push_back("");
    lines.push_back("Residual segments");
    // At most kSummarySignals segments, in the order the decomposition holds them.
    for (size_t i = 0; i < signals.size() && i < kSummarySignals; ++i)
      lines.push_back(signal_line(signals[i]));
  } else if (std::optional<std::string> note = no_segments_note(result)) {
    lines.push_back("");
    lines.push_back("Residual segments");
    lines.push_back("- " + *note);
  }
  if (any_not_shown(result)) {
    lines.push_back("");
    lines.push_back("Drivers not shown");
    // Only drivers with a reason are listed here; shown drivers are left out, unlike the
    // markdown's "Drivers used".
    for (const DriverUse& u : result.uses) {
      if (!u.reason.empty()) lines.push_back("- " + u.name + ": " + u.reason);
    }
  }
  return lines;
}

void print_investigate_summary(const InvestigateDriversResult& result, options::DriverContribView view) {
  for (const std::string& line : investigate_summary_lines(result, view)) {
    base::print_line(line);
  }
}

void write_investigate_drivers_markdown(base::TextSink& md, const InvestigateDriversResult& result) {
  // Names go through base::markdown_text, while the window and the mode are written as code spans.
  md += "# Investigate Report\n\n";
  md += "- Input: " + base::markdown_text(result.input) + "\n";
  md += "## " + base::markdown_text(result.metric) + " change: " + change_text(result, 2) + "\n\n";
  md += "Window: " + base::markdown_code_span(window_text(result.windows)) + "\n\n";
  md += "Decomposition mode: " + base::markdown_code_span(result.decomposition.mode) + "\n\n";
  if (heuristic_shares(result)) md += std::string(kHeuristicNote) + "\n\n";
  if (result.decomposition.left_out.any()) {
    md += "## Left out of the fit\n\n";
    md += "Records " + std::string(kLeftOutWhich) + ".\n\n";
    for (const std::string& line : left_out_bullets(result, base::markdown_text)) md += line + "\n";
    md += "\n";
  }
  md += "## Driver contributions\n\n";
  md += "| Driver | Contribution % | Delta |\n";
  // Both numeric columns are right-aligned; the others row leaves Delta empty because it has no
  // single amount.
  md += "|---|---:|---:|\n";
  for (const auto& d : result.drivers) {
    md += "| " + base::markdown_text(d.name) + " | " + pct_text(result, d.contrib_pct, 2) + " | " +
          delta_text(result, d, 4, base::markdown_text) + " |\n";
  }
  if (result.others.count > 0) {
    md += "| " + others_name(result.others) + " | " + pct_text(result, result.others.contrib_pct, 2) +
          " |  |\n";
  }
  md += "\n## Closure check\n\n";
  md += explained_line(result, 2) + "\n";
  md += residual_line(result, 2) + ".\n";
  if (!result.decomposition.signals.empty()) {
    md += "\n## Residual segments\n\n";
    // Every residual segment is listed here, with no kSummarySignals cap.
    for (const auto& s : result.decomposition.signals) md += signal_markdown_line(s) + "\n";
  } else if (std::optional<std::string> note = no_segments_note(result)) {
    md += "\n## Residual segments\n\n- " + *note + "\n";
  }
  // Every used driver is listed, marked "shown" or "not shown" with its reason.
  if (!result.uses.empty()) md += "\n## Drivers used\n\n";
  for (const DriverUse& u : result.uses) {
    md += "- " + base::markdown_text(u.name) + ": " +
          (u.reason.empty() ? std::string("shown") : "not shown, " + base::markdown_text(u.reason)) + "\n";
  }
}

void write_investigate_drivers_json(base::TextSink& out, const InvestigateDriversResult& result,
                                    options::DriverContribView view) {
  // Fields are added in key order within each sorted object, so the keys come out in the same
  // order.
  base::JsonWriter json(out, base::JsonStyle::Pretty);
  json.begin_sorted_object();
  json.field("contribution_view", options::name(view));
  json.field("current_metric", result.current_total);
  json.field("date_column", result.date_column);
  json.field("decomposition_mode", result.decomposition.mode);
  json.key("drivers").begin_array();
  // Each driver writes contrib_pct, delta and name; its unit is not written.
  for (const auto& d : result.drivers) {
    json.begin_sorted_object()
        .field("contrib_pct", d.contrib_pct)
        .field("delta", d.delta)
        .field("name", d.name);
    json.end_object();
  }
  json.end_array();
  // drivers_used is omitted when no use is recorded; an empty reason writes null and shown true.
  if (!result.uses.empty()) {
    json.key("drivers_used").begin_array();
    for (const DriverUse& u : result.uses) {
      json.begin_sorted_object().field("name", u.name).key("reason");
      if (u.reason.empty()) {
        json.null();
      } else {
        json.write(u.reason);
      }
      json.field("shown", u.reason.empty());
      json.end_object();
    }
    json.end_array();
  }
  // fit_left_out is written only when the fit left a record out, so its key position stays
  // alphabetical between drivers_used and input.
  if (result.decomposition.left_out.any()) write_left_out_json(json, result.decomposition.left_out);
  json.field("input", result.input);
  json.field("metric", result.metric);
  json.field("metric_change_pct", result.metric_change_pct);
  if (result.others.count > 0) {
    json.key("other_drivers")
        .begin_sorted_object()
        .field("contrib_pct", result.others.contrib_pct)
        .field("count", static_cast<uint64_t>(result.others.count))
        .end_object();
  }
  json.field("previous_metric", result.previous_total);
  json.key("residual");
  // The residual's percentage, amount and segments are serialized under the "residual" key.
  serialize_residual_summary(
      json, ResidualSummary{result.decomposition.residual_pct, result.decomposition.residual_amount,
                            result.decomposition.signals});
  // residual_note appears under the same condition as the text reports' segment note.
  if (std::optional<std::string> note = no_segments_note(result)) json.field("residual_note", *note);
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
  // --out wins when it is given; otherwise the default artifact path is derived from args.
  return args.out ? std::filesystem::path(*args.out) : outputs::investigate_artifact_path(args);
}

void write_investigate_reports(const InvestigateDriversResult& result,
                               const options::AnalyzeInvestigateArgs& args) {
  const std::filesystem::path out = investigate_report_path(args);
  // The confirmation prefixes differ by whether one format or both are written.
  const outputs::ReportLines lines{
      .markdown = "Investigate (markdown) written to ",
      .json = "Investigate (json) written to ",
      .both_markdown = "Investigate written to ",
      .both_json = "Investigate JSON written to ",
  };
  // The lambdas capture result and args by reference and run inside write_report, so both must
  // outlive the call; report_form turns --output-format into the choice of files.
  outputs::write_report(
      outputs::report_files(out, outputs::report_form(args.output_format)),
      {[&](base::TextSink& md) { write_investigate_drivers_markdown(md, result); },
       [&](base::TextSink& json) { write_investigate_drivers_json(json, result, args.driver_contrib); }},
      lines);
}

}  // namespace tallowmere::drivers
