#include "factor_cli/drivers/residual_signals.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/sort.h"
#include "base/utf8.h"
#include "factor_cli/drivers/text_index.h"
#include "factor_cli/inputs/csv_frame.h"

namespace tallowmere::drivers {

namespace {

constexpr size_t kNumericSampleRows = 5000;
constexpr size_t kMinNonEmpty = 20;
constexpr double kMinReadableShare = 0.8;
constexpr size_t kMinNumericPairs = 20;
constexpr double kMinCorrelation = 0.3;
constexpr size_t kMinGroupRows = 3;
constexpr double kMinGroupMean = 1000.0;
constexpr size_t kMaxSignals = 3;

bool names_a_date_or_time(std::string_view header) {
  std::string lower = base::ascii_lower(header);
  return lower.find("date") != std::string::npos || lower.find("time") != std::string::npos;
}

std::optional<double> number_of(std::string_view trimmed) {
  if (trimmed.empty()) return std::nullopt;
  return inputs::parse_number_cell(trimmed);
}

// `numbers` holds one entry per pair, unset where the pair's cell has no number.
std::optional<ResidualSignal> numeric_signal(const std::string& header_text, const NumberColumn& numbers,
                                             const std::vector<ResidualPair>& pairs) {
  size_t count = 0;
  double sum_x = 0.0;
  double sum_r = 0.0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!numbers.has(i)) continue;
    ++count;
    sum_x += numbers.value_or_zero(i);
    sum_r += pairs[i].residual;
  }
  if (count < kMinNumericPairs) return std::nullopt;
  double n = static_cast<double>(count);
  double mean_x = sum_x / n;
  double mean_r = sum_r / n;
  double sxy = 0.0;
  double sxx = 0.0;
  double syy = 0.0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!numbers.has(i)) continue;
    double dx = numbers.value_or_zero(i) - mean_x;
    double dr = pairs[i].residual - mean_r;
    sxy += dx * dr;
    sxx += dx * dx;
    syy += dr * dr;
  }
  double denom = std::sqrt(sxx * syy);
  double r = denom <= 1e-12 ? 0.0 : sxy / denom;
  if (!std::isfinite(r) || std::fabs(r) < kMinCorrelation) return std::nullopt;
  ResidualSignal s;
  s.name = header_text;
  s.signal_type = "numeric";
  s.score = std::fabs(r);
  s.detail = std::string(r < 0 ? "lower" : "higher") + " values correlate with residual (corr=" +
             base::format_fixed_plus(r, 2) + ")";
  return s;
}

// The best of `n` groups, `group(i)` giving the i-th; see best_residual_category.
template <typename GroupAt>
std::optional<BestResidualCategory> best_group(size_t n, GroupAt group) {
  std::optional<BestResidualCategory> best;
  for (size_t i = 0; i < n; ++i) {
    ResidualGroup g = group(i);
    if (g.count < kMinGroupRows) continue;
    double mean = g.sum / static_cast<double>(g.count);
    double score = std::sqrt(static_cast<double>(g.count)) * std::fabs(mean);
    if (!best || score > best->score) best = BestResidualCategory{g.value, mean, g.count, score};
  }
  return best;
}

std::optional<ResidualSignal> categorical_signal(const std::string& header_text, const DriverRows& rows,
                                                 size_t column, const std::vector<ResidualPair>& pairs) {
  // Groups numbered in the order their value first appears, so equal scores resolve the same
  // way on every run; each group's residuals are summed in pair order.
  TextIndex index;
  std::vector<double> sums;
  std::vector<size_t> counts;
  index.insert_each(
      pairs.size(), pairs.size(), [&](size_t i) { return base::trim(rows.field(pairs[i].row, column)); },
      [&](size_t i, size_t number, bool inserted) {
        if (inserted) {
          sums.push_back(0.0);
          counts.push_back(0);
        }
        sums[number] += pairs[i].residual;
        ++counts[number];
      });
  auto best = best_group(index.size(), [&](size_t i) { return ResidualGroup{index.text(i), sums[i], counts[i]}; });
  if (!best || std::fabs(best->mean) < kMinGroupMean) return std::nullopt;
  ResidualSignal s;
  s.name = header_text + " = " + std::string(best->value);
  s.signal_type = "categorical";
  s.score = best->score;
  s.detail = "mean residual " + base::format_signed_amount(best->mean) + " (" + std::to_string(best->count) + " rows)";
  return s;
}

}  // namespace

bool residual_search_triggered(double residual_amount, double residual_pct) {
  return !(std::fabs(residual_amount) < 10000.0 && std::fabs(residual_pct) < 0.5);
}

std::optional<BestResidualCategory> best_residual_category(const std::vector<ResidualGroup>& groups) {
  return best_group(groups.size(), [&](size_t i) { return groups[i]; });
}

void sort_residual_signals(std::vector<ResidualSignal>& signals) {
  // Score descending (a not-a-number score last), then name ascending in byte order.
  std::stable_sort(signals.begin(), signals.end(), [](const ResidualSignal& a, const ResidualSignal& b) {
    if (auto c = base::compare_float_keys(a.score, b.score, base::SortOrder::Descending); c != 0) return c < 0;
    return a.name < b.name;
  });
}

std::vector<ResidualSignal> find_residual_signals(const DriverRows& rows, const std::vector<ResidualPair>& pairs,
                                                  const std::set<size_t>& excluded) {
  const Header& header = rows.header();
  std::vector<ResidualSignal> signals;
  if (pairs.empty()) return signals;
  NumberColumn numbers;
  numbers.reserve(pairs.size());
  size_t sample = std::min(kNumericSampleRows, pairs.size());
  for (size_t c = 0; c < header.size(); ++c) {
    if (excluded.count(c) != 0 || names_a_date_or_time(header[c])) continue;
    // Each field is parsed once at most: the sample decides the column's kind, and a numeric
    // column only parses the rest of its fields.
    numbers.clear();
    size_t non_empty = 0;
    size_t readable = 0;
    for (size_t i = 0; i < sample; ++i) {
      std::string_view cell = base::trim(rows.field(pairs[i].row, c));
      numbers.push_back(number_of(cell));
      if (cell.empty()) continue;
      ++non_empty;
      if (numbers.has(i)) ++readable;
    }
    bool numeric = non_empty >= kMinNonEmpty &&
                   static_cast<double>(readable) / static_cast<double>(non_empty) >= kMinReadableShare;
    std::optional<ResidualSignal> signal;
    if (numeric) {
      for (size_t i = sample; i < pairs.size(); ++i) numbers.push_back(number_of(base::trim(rows.field(pairs[i].row, c))));
      signal = numeric_signal(header[c], numbers, pairs);
    } else {
      signal = categorical_signal(header[c], rows, c, pairs);
    }
    if (signal) signals.push_back(std::move(*signal));
  }
  sort_residual_signals(signals);
  if (signals.size() > kMaxSignals) signals.resize(kMaxSignals);
  return signals;
}

void serialize_residual_signal(base::JsonWriter& json, const ResidualSignal& signal) {
  json.begin_sorted_object()
      .field("detail", signal.detail)
      .field("name", signal.name)
      .field("score", signal.score)
      .field("signal_type", signal.signal_type)
      .end_object();
}

void serialize_residual_summary(base::JsonWriter& json, const ResidualSummary& summary) {
  json.begin_sorted_object()
      .field("residual_amount", summary.residual_amount)
      .field("residual_pct", summary.residual_pct);
  json.key("signals").begin_array();
  for (const auto& s : summary.signals) serialize_residual_signal(json, s);
  json.end_array().end_object();
}

std::string segment_label(std::string_view name) {
  if (name.find(" = ") != std::string_view::npos) return std::string(name);
  size_t eq = name.find('=');
  if (eq == std::string_view::npos) return std::string(name);
  return std::string(name.substr(0, eq)) + " = " + std::string(name.substr(eq + 1));
}

}  // namespace tallowmere::drivers
