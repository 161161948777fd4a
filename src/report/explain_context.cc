#include "report/explain_context.h"

#include <cmath>

#include "base/format.h"
#include "base/numbers.h"
#include "base/prompt_text.h"
#include "base/sort.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace tallowmere::report {

namespace {

constexpr std::string_view kFactorPrefix = "factor_";
constexpr std::string_view kContribSuffix = "_contrib";

using base::join;

}  // namespace

std::string default_factor_label(std::string_view name) {
  constexpr std::string_view kLatent = "Latent Statistical Factor";
  std::string_view trimmed = base::trim(name);
  if (trimmed.size() < kFactorPrefix.size() || !trimmed.starts_with(kFactorPrefix)) {
    return std::string(kLatent);
  }
  std::string_view rest = trimmed.substr(kFactorPrefix.size());
  if (rest.size() > kContribSuffix.size() - 1 && trimmed.ends_with(kContribSuffix)) {
    rest.remove_suffix(kContribSuffix.size());
  }
  std::optional<uint64_t> number = base::parse_unsigned(rest);
  if (!number) return std::string(kLatent);
  switch (*number) {
    case 1:
      return "Primary Shared Move";
    case 2:
      return "Secondary Shared Move";
    case 3:
      return "Cross-Asset Spread";
    case 4:
    case 5:
      return "Higher-Order Pattern";
    default:
      return std::string(kLatent);
  }
}

std::string normalize_factor_contrib_column(std::string_view name) {
  std::string_view trimmed = base::trim(name);
  if (trimmed.starts_with(kFactorPrefix)) {
    // "factor_" alone falls here too and becomes "factor__contrib".
    if (trimmed.size() > kFactorPrefix.size() && trimmed.ends_with(kContribSuffix)) {
      return std::string(trimmed);
    }
    return std::string(trimmed) + std::string(kContribSuffix);
  }
  return std::string(kFactorPrefix) + std::string(trimmed) + std::string(kContribSuffix);
}

namespace {

// A factor's column key and its label: from `labels`, else the default label of the name.
std::pair<std::string, std::string> key_and_label(std::string_view name, const FactorLabels& labels) {
  std::string key = normalize_factor_contrib_column(name);
  auto found = labels.find(key);
  std::string label = found != labels.end() ? found->second : default_factor_label(name);
  return {std::move(key), std::move(label)};
}

}  // namespace

std::string factor_display_name(std::string_view name, const FactorLabels& labels) {
  const auto [key, label] = key_and_label(name, labels);
  return key + " (" + label + ")";
}

std::optional<std::pair<size_t, std::string>> select_factor_contrib_column(
    size_t index, std::string_view name, const std::vector<std::string>& focus_keys) {
  if (name.size() < 8 || !name.starts_with(kFactorPrefix) || !name.ends_with(kContribSuffix)) {
    return std::nullopt;
  }
  if (!focus_keys.empty()) {
    bool focused = false;
    for (const auto& key : focus_keys) focused = focused || key == name;
    if (!focused) return std::nullopt;
  }
  return std::make_pair(index, std::string(name));
}

namespace {

// One contribution cell: its decimal value, 0 when it holds none.
double parse_contribution_cell(std::string_view cell) { return base::parse_decimal(cell).value_or(0.0); }

}  // namespace

std::vector<NamedValue> parse_contribution_cells(std::span<const std::string_view> record,
                                                 const std::vector<std::pair<size_t, std::string>>& columns) {
  std::vector<NamedValue> values;
  values.reserve(columns.size());
  for (const auto& [index, name] : columns) {
    double value = index < record.size() ? parse_contribution_cell(record[index]) : 0.0;
    values.emplace_back(name, value);
  }
  return values;
}

namespace {

// "{display name}={value:.6}".
std::string contribution_text(std::string_view display_name, double value) {
  return std::string(display_name) + "=" + base::format_fixed(value, 6);
}

std::string format_factor_contribution(const NamedValue& contribution, const FactorLabels& labels) {
  return contribution_text(factor_display_name(contribution.first, labels), contribution.second);
}

// "factor_{i}: {ratio:.4}" for the first min(n, size) ratios, i counted from 1.
std::vector<std::string> format_explained_variance_lines(const std::vector<double>& ratios, size_t n) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < ratios.size() && i < n; ++i) {
    lines.push_back("factor_" + std::to_string(i + 1) + ": " + base::format_fixed(ratios[i], 4));
  }
  return lines;
}

// "{YYYY-MM-DD} residual {residual:.5}" for the first min(n, size) days in stored order.
std::vector<std::string> format_outlier_lines(const std::vector<factor_io::OutlierDay>& days, size_t n) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < days.size() && i < n; ++i) {
    lines.push_back(days[i].date.to_string() + " residual " + base::format_fixed(days[i].residual, 5));
  }
  return lines;
}

}  // namespace

void sort_named_values(std::vector<NamedValue>& values) {
  // Equal values keep their order; a NaN has no place among numbers, so it goes last rather than
  // breaking the ordering the sort relies on.
  base::stable_sort_by_float_key(
      values, [](const NamedValue& v) { return v.second; }, base::SortOrder::Ascending);
}

std::string build_factor_artifact_context(const factor_io::ArtifactSummary& summary,
                                          std::string_view artifacts_dir,
                                          const std::vector<std::string>& focus_factors,
                                          const std::optional<WorstAttributionDay>& worst_day,
                                          const FactorLabels& labels) {
  const factor_io::FactorModel& model = summary.model;
  std::string out = "k=" + std::to_string(model.k) + " | assets=" + std::to_string(model.tickers.size()) +
                    " | observations=" + std::to_string(model.dates.size());
  out += "\nexplained_variance=";
  out += join(format_explained_variance_lines(model.explained_variance_ratio, 5), ", ");
  out += "\noutliers=";
  out += join(format_outlier_lines(summary.top_outliers, 10), "; ");
  out += "\nfocus_factors=";
  out += focus_factors.empty() ? std::string("all") : join(focus_factors, ",");
  out += "\nartifacts_dir=";
  out += artifacts_dir;
  out += '\n';
  if (worst_day) {
    std::vector<std::string> breakdown;
    // The column keys, the labels and the date come from files (attribution.csv, a labels file):
    // each takes the form of data in a prompt, escaped and bounded, so that the prompt reaches
    // the model program whatever they hold.
    for (const auto& contribution : worst_day->contributions) {
      const auto [key, label] = key_and_label(contribution.first, labels);
      breakdown.push_back(contribution_text(base::prompt_text(key) + " (" + base::prompt_text(label) + ")",
                                            contribution.second));
    }
    out += "worst_day_total_factor_contrib: date=" + base::prompt_text(worst_day->date) +
           " value=" + base::format_fixed(worst_day->total, 6) + " breakdown: " + join(breakdown, ", ");
  } else {
    out += "worst_day_total_factor_contrib=unknown";
  }
  return out;
}

std::optional<std::string> answer_drawdown_question(std::string_view question,
                                                    const std::optional<WorstAttributionDay>& worst_day,
                                                    const FactorLabels& labels, DateSpacing spacing) {
  std::string lowered = base::to_lower(question);
  // "drop" already covers "dropped"; all three words are named for the record.
  bool about_drawdown = base::contains_any(lowered, {"drawdown", "dropped", "drop"});
  if (!about_drawdown || !worst_day) return std::nullopt;
  const auto& contributions = worst_day->contributions;
  if (contributions.empty()) return std::string("Unable to isolate factor drivers from attribution.csv.");

  const NamedValue& primary = contributions.front();
  double share = std::fabs(worst_day->total) > 1e-12 ? primary.second / worst_day->total * 100.0 : 0.0;
  std::vector<std::string> others;
  for (size_t i = 1; i < contributions.size() && i <= 3; ++i) {
    others.push_back(format_factor_contribution(contributions[i], labels));
  }
  // The model works on standardised returns, so the contributions are standard deviations of
  // each ticker's return over one period of the data (a day on daily prices), not percentages,
  // and the answer says so once.
  return "Largest modeled drawdown " + std::string(period_noun(spacing)) + " is " + worst_day->date +
         " with total factor contribution " + base::format_fixed(worst_day->total, 6) +
         " (in standard deviations of each ticker's " + std::string(period_return(spacing)) +
         ", not a percentage). Primary driver is " + factor_display_name(primary.first, labels) + " at " +
         base::format_fixed(primary.second, 6) + " (" + base::format_fixed(share, 1) +
         "% of total). Other selected factor contributions: " +
         (others.empty() ? std::string("none") : join(others, ", ")) + ".";
}

}  // namespace tallowmere::report
