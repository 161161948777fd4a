#include "factor_cli/drivers/drivers_report.h"

#include <cmath>

#include "base/format.h"
#include "base/json_writer.h"
#include "base/markdown_text.h"
#include "factor_cli/drivers/split_percent.h"
#include "factor_cli/outputs/report_paths.h"

namespace tallowmere::drivers {

namespace {

// The heading of the rows left out of the split, in the summary and the markdown report.
constexpr const char* kLeftOutHeading = "Rows left out of the split";

// A percentage of the split: on the metric's base, none where it does not exist.
std::string pct1(const ChangeSplit& split, double v) { return percent_text(v, split.metric_base, 1); }

std::string change_text(const ChangeSplit& split) {
  return base::format_percent_change(split.metric_base, split.metric_new, 1);
}

// The decimals of a term's row: 4, or as many more as it takes for a base and a new value that
// differ to read differently, so that a term that moved never shows as unchanged (a rate of
// 0.000201 and 0.000203 reads so, not 0.0002 twice). Two different numbers part at some count of
// decimals, at the latest where each shows the digits that read back to it.
unsigned term_decimals(double base_value, double new_value) {
  unsigned decimals = 4;
  if (std::isnan(base_value) || std::isnan(new_value) || base_value == new_value) return decimals;
  while (base::format_number(base_value, decimals) == base::format_number(new_value, decimals)) ++decimals;
  return decimals;
}

// A term's value in the table; a weighted term whose other side is 0 has none, in the words of
// a percentage without a value.
std::string term_text(double v, unsigned decimals) {
  return std::isnan(v) ? std::string(base::kPercentOfNone) : base::format_number(v, decimals);
}

// A term's cell in the table: its name, and for the weighted term what weighs it, so that a
// reader sees which value is a mean: "clinton_share (weighted by samplesize)", "price (weighted by
// revenue / price)" (a divisor weighted by the quotient). A quotient's numerator that its name
// makes the weighted term is no mean: it is valued so that the quotient gives the modeled total.
std::string driver_cell(const IdentityCandidate& identity, const ChangeSplit& split, WeightedTerm term) {
  const std::string& name = term == WeightedTerm::Left ? identity.left : identity.right;
  std::string cell = base::markdown_text(name);
  if (term != split.weighted) return cell;
  if (identity.op == IdentityOp::Multiply) {
    const std::string& other = term == WeightedTerm::Left ? identity.right : identity.left;
    return cell + " (weighted by " + base::markdown_text(other) + ")";
  }
  if (term == WeightedTerm::Right) {
    return cell + " (weighted by " + base::markdown_text(identity.left) + " / " +
           base::markdown_text(identity.right) + ")";
  }
  return cell + " (valued so that " + base::markdown_text(identity.left) + " / " +
         base::markdown_text(identity.right) + " gives the modeled total)";
}

// "| {term} | {base} | {new} | {contribution} |" for one term of the table.
std::string term_row(const IdentityCandidate& identity, const ChangeSplit& split, WeightedTerm term) {
  const bool left = term == WeightedTerm::Left;
  const double base_value = left ? split.left_base : split.right_base;
  const double new_value = left ? split.left_new : split.right_new;
  const unsigned decimals = term_decimals(base_value, new_value);
  return "| " + driver_cell(identity, split, term) + " | " + term_text(base_value, decimals) + " | " +
         term_text(new_value, decimals) + " | " +
         pct1(split, left ? split.contrib_left_pct : split.contrib_right_pct) + " |\n";
}

std::string fit_line(const IdentityCandidate& identity) {
  return "- fit MAPE: " + base::format_fixed(identity.fit_mape * 100.0, 2) + "% across " +
         std::to_string(identity.fit_rows) + " rows";
}

std::string explained_line(const ChangeSplit& split) {
  return "- explained: " + pct1(split, split.modeled_pct) + " (" + share_text(split.explained_share_pct) +
         ")";
}

std::string residual_line(const ChangeSplit& split) {
  return "- residual: " + pct1(split, split.residual_pct) + " (" +
         base::format_signed_amount(split.residual_amount) + ")";
}

// "{metric} ≈ {left} * {right}" or "... / ...".
std::string identity_expression(const IdentityCandidate& identity) {
  const char* symbol = identity.op == IdentityOp::Multiply ? " * " : " / ";
  return identity.metric + " \u2248 " + identity.left + symbol + identity.right;
}

}  // namespace

std::vector<std::string> drivers_summary_lines(const IdentityCandidate& identity, const ChangeSplit& split,
                                               const std::vector<LeftOutGroup>& left_out,
                                               const ResidualSummary& residual,
                                               const std::string& window_label) {
  std::vector<std::string> lines = {
      identity.metric + " change: " + change_text(split),
      "",
      "Window: " + window_label,
      "",
      "Inferred identity",
      "- " + identity_expression(identity),
      fit_line(identity),
      "",
      "Driver contributions",
      "- " + identity.left + ": " + pct1(split, split.contrib_left_pct),
      "- " + identity.right + ": " + pct1(split, split.contrib_right_pct),
      "",
      "Closure check",
      explained_line(split),
      residual_line(split),
  };
  if (!left_out.empty()) {
    lines.push_back("");
    lines.push_back(kLeftOutHeading);
    for (const LeftOutGroup& group : left_out) lines.push_back(left_out_line(group, identity.metric));
  }
  if (!residual.signals.empty()) {
    lines.push_back("");
    lines.push_back("Residual segments");
    for (const auto& s : residual.signals) lines.push_back(signal_line(s));
  }
  return lines;
}

void write_drivers_markdown(base::TextSink& md, const options::AnalyzeDriversArgs& args,
                            const IdentityCandidate& identity, const ResidualSummary& residual,
                            const std::string& window_label, const ChangeSplit& split,
                            const std::vector<LeftOutGroup>& left_out,
                            const std::filesystem::path& out_path) {
  md += "# Driver Decomposition\n\n";
  md += "- Input: " + base::markdown_text(args.input) + "\n";
  if (args.input_new) md += "- Input new: " + base::markdown_text(*args.input_new) + "\n";
  md += "## " + base::markdown_text(identity.metric) + " change: " + change_text(split) + "\n\n";
  md += "Window: " + base::markdown_code_span(window_label) + "\n\n";
  md += "## Inferred identity\n\n";
  md += "- " + base::markdown_code_span(identity_expression(identity)) + "\n";
  md += fit_line(identity) + "\n\n";
  md += "## Driver contributions\n\n";
  md += "| Driver | Base | New | Contribution % |\n";
  md += "|---|---:|---:|---:|\n";
  md += term_row(identity, split, WeightedTerm::Left);
  md += term_row(identity, split, WeightedTerm::Right);
  md += "\n## Closure check\n\n";
  md += explained_line(split) + "\n";
  md += residual_line(split) + ".\n";
  if (!left_out.empty()) {
    md += std::string("\n## ") + kLeftOutHeading + "\n\n";
    for (const LeftOutGroup& group : left_out) md += left_out_markdown_line(group, identity.metric) + "\n";
  }
  if (!residual.signals.empty()) {
    md += "\n## Residual segments\n\n";
    for (const auto& s : residual.signals) md += signal_markdown_line(s) + "\n";
  }
  md += "\n## Artifacts written\n\n";
  outputs::ReportPaths paths = outputs::split_report_paths(out_path);
  md += "- " + base::markdown_text(paths.markdown.string()) + "\n";
  md += "- " + base::markdown_text(paths.json.string()) + "\n";
}

void write_drivers_json(base::TextSink& out, const options::AnalyzeDriversArgs& args,
                        const IdentityCandidate& identity, const ResidualSummary& residual,
                        const std::string& window_label, const ChangeSplit& split,
                        const std::vector<LeftOutGroup>& left_out) {
  base::JsonWriter json(out, base::JsonStyle::Pretty);
  json.begin_sorted_object();
  json.key("drivers").begin_array();
  json.begin_sorted_object()
      .field("base", split.left_base)
      .field("contrib_pct", split.contrib_left_pct)
      .field("name", identity.left)
      .field("new", split.left_new)
      .end_object();
  json.begin_sorted_object()
      .field("base", split.right_base)
      .field("contrib_pct", split.contrib_right_pct)
      .field("name", identity.right)
      .field("new", split.right_new)
      .end_object();
  json.end_array();
  json.key("identity")
      .begin_sorted_object()
      .field("expression", identity_expression(identity))
      .field("fit_mape", identity.fit_mape)
      .field("fit_rows", identity.fit_rows)
      .field("left", identity.left)
      .field("op", identity_op_name(identity.op))
      .field("right", identity.right)
      .end_object();
  json.field("input", args.input);
  json.field("input_new", args.input_new);
  // Only where rows were left out: reports of complete rows keep their keys.
  if (!left_out.empty()) {
    json.key("left_out");
    serialize_left_out(json, left_out);
  }
  json.field("metric", identity.metric);
  json.field("metric_base", split.metric_base);
  json.field("metric_change_pct", split.change_pct);
  json.field("metric_new", split.metric_new);
  json.key("residual");
  serialize_residual_summary(json, residual);
  json.field("window", window_label);
  json.end_object();
  json.finish();
}

}  // namespace tallowmere::drivers
