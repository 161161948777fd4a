#include "report/markdown_report.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "report/date_spacing.h"

namespace tallowmere::report {
namespace {

// Sum of the first `count` ratios (fewer when there are fewer), times 100.
double percent_of_first(const std::vector<double>& ratios, size_t count) {
  double sum = 0.0;
  for (size_t i = 0; i < count && i < ratios.size(); ++i) sum += ratios[i];
  return sum * 100.0;
}

// "- Factor 1 explains 76.6% of variance; top 2 explain 95.2%; top 3 explain 97.0%.", naming only
// factors the model fitted: a model of k=2 has no third factor whose share it could add, so its
// line stops at "top 2", and a model of k=1 names factor 1 alone.
std::string explained_variance_line(const std::vector<double>& ratios, size_t k) {
  const size_t fitted = std::min(k, ratios.size());
  std::string text =
      "- Factor 1 explains " + base::format_fixed(percent_of_first(ratios, 1), 1) + "% of variance";
  for (size_t top = 2; top <= 3 && top <= fitted; ++top) {
    text += "; top " + std::to_string(top) + " explain " +
            base::format_fixed(percent_of_first(ratios, top), 1) + "%";
  }
  return text + ".";
}

}  // namespace

std::string format_ratio(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string text(buf, res.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // Shortest scientific digits ("1.5e-05"), rewritten without the exponent's "+" and its
  // leading zeros ("1.5e-5").
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  std::string out(text.substr(0, e));
  out += 'e';
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '-') out += '-';
  if (exponent.front() == '-' || exponent.front() == '+') exponent.remove_prefix(1);
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
  return out;
}

std::string markdown_report(const factor_io::ArtifactSummary& summary) {
  const auto& model = summary.model;
  const auto& ratios = model.explained_variance_ratio;
  const auto& outliers = summary.top_outliers;

  size_t near_zero = 0;
  for (const auto& day : outliers) {
    if (day.abs_residual <= 1e-6) ++near_zero;  // NaN does not count
  }
  const bool near_zero_warning = near_zero >= outliers.size() * 8 / 10;
  const bool degenerate = model.k >= model.tickers.size();

  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line("# Tallowmere Report");
  line("");
  line("## Executive Interpretation");
  line(explained_variance_line(ratios, model.k));
  if (degenerate) {
    line(
        "- Warning: factors `k` is equal to or greater than number of assets, so PCA can nearly fully "
        "reconstruct returns.");
    line("- Result: residual-based outliers will be near zero and not informative.");
  }
  if (near_zero_warning) {
    line(
        "- Warning: most residual outliers are near zero; try fewer factors (e.g., `--k 1` or `--k 2`) for "
        "useful residual diagnostics.");
  }
  line("");
  line("## Model Summary");
  line("- Observations: " + std::to_string(model.dates.size()));
  line("- Assets: " + std::to_string(model.tickers.size()));
  line("- Factors (k): " + std::to_string(model.k));
  std::string top = "[";
  for (size_t i = 0; i < ratios.size() && i < 3; ++i) {
    if (i > 0) top += ", ";
    top += format_ratio(ratios[i]);
  }
  top += "]";
  line("- Top explained variance ratios: " + top);
  line("");
  // An outlier is one of the model's dates: a day of daily prices, a month of monthly ones.
  line("## Top Outlier " + std::string(periods_heading(spacing_of(model.dates))) + " (Residual)");
  for (const auto& day : outliers) {
    line("- " + day.date.to_string() + " residual=" + base::format_fixed(day.residual, 6) +
         " abs=" + base::format_fixed(day.abs_residual, 6));
  }
  line("");
  // Advice only where it applies to the run: fewer factors where k reaches the number of assets
  // (the degenerate fit warned about above), real weights where the run had equal ones.
  line("## How To Make This Useful");
  if (degenerate) line("- Re-run with fewer factors than assets (example: `--k 1` or `--k 2`).");
  if (summary.weights == factor_io::WeightsSource::Equal)
    line("- Use real portfolio weights/holdings instead of equal weights.");
  line(
      "- For interpretable drivers, run known-factor regression mode with `factors regress` and a named "
      "`factors.csv` (for example: MKT/SMB/HML).");
  return out;
}

}  // namespace tallowmere::report
