#include "factor_cli/drivers/residual_signals.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/sort.h"
#include "base/utf8.h"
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

std::optional<ResidualSignal> numeric_signal(const std::string& header_text,
                                             const std::vector<std::optional<double>>& numbers,
                                             const std::vector<ResidualPair>& pairs) {
  std::vector<double> xs;
  std::vector<double> rs;
  xs.reserve(pairs.size());
  rs.reserve(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (numbers[i]) {
      xs.push_back(*numbers[i]);
      rs.push_back(pairs[i].residual);
    }
  }
  if (xs.size() < kMinNumericPairs) return std::nullopt;
  double n = static_cast<double>(xs.size());
  double sum_x = 0.0;
  double sum_r = 0.0;
  for (size_t i = 0; i < xs.size(); ++i) {
    sum_x += xs[i];
    sum_r += rs[i];
  }
  double mean_x = sum_x / n;
  double mean_r = sum_r / n;
  double sxy = 0.0;
  double sxx = 0.0;
  double syy = 0.0;
  for (size_t i = 0; i < xs.size(); ++i) {
    double dx = xs[i] - mean_x;
    double dr = rs[i] - mean_r;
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

std::optional<ResidualSignal> categorical_signal(const std::string& header_text,
                                                 const std::vector<std::string_view>& cells,
                                                 const std::vector<ResidualPair>& pairs) {
  // Groups in the order their value first appears, so equal scores resolve the same way on
  // every run.
  std::vector<ResidualGroup> groups;
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < pairs.size(); ++i) {
    std::string_view value = cells[i];
    if (value.empty()) continue;
    auto [it, inserted] = index.try_emplace(value, groups.size());
    if (inserted) groups.push_back({value, 0.0, 0});
    ResidualGroup& g = groups[it->second];
    g.sum += pairs[i].residual;
    ++g.count;
  }
  auto best = best_residual_category(groups);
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
  std::optional<BestResidualCategory> best;
  for (const auto& g : groups) {
    if (g.count < kMinGroupRows) continue;
    double mean = g.sum / static_cast<double>(g.count);
    double score = std::sqrt(static_cast<double>(g.count)) * std::fabs(mean);
    if (!best || score > best->score) best = BestResidualCategory{g.value, mean, g.count, score};
  }
  return best;
}

void sort_residual_signals(std::vector<ResidualSignal>& signals) {
  // Score descending (a not-a-number score last), then name ascending in byte order.
  std::stable_sort(signals.begin(), signals.end(), [](const ResidualSignal& a, const ResidualSignal& b) {
    if (auto c = base::compare_float_keys(a.score, b.score, base::SortOrder::Descending); c != 0) return c < 0;
    return a.name < b.name;
  });
}

std::vector<ResidualSignal> find_residual_signals(const Header& header, const std::vector<ResidualPair>& pairs,
                                                  const std::set<size_t>& excluded) {
  std::vector<ResidualSignal> signals;
  if (pairs.empty()) return signals;
  std::vector<std::string_view> cells(pairs.size());
  std::vector<std::optional<double>> numbers;
  numbers.reserve(pairs.size());
  size_t sample = std::min(kNumericSampleRows, pairs.size());
  for (size_t c = 0; c < header.size(); ++c) {
    if (excluded.count(c) != 0 || names_a_date_or_time(header[c])) continue;
    // Each field is trimmed and parsed once: the sample decides the column's kind, and a
    // numeric column only parses the rest of its fields.
    for (size_t i = 0; i < pairs.size(); ++i) cells[i] = base::trim(pairs[i].row.field(c));
    numbers.clear();
    size_t non_empty = 0;
    size_t readable = 0;
    for (size_t i = 0; i < sample; ++i) {
      numbers.push_back(number_of(cells[i]));
      if (cells[i].empty()) continue;
      ++non_empty;
      if (numbers.back()) ++readable;
    }
    bool numeric = non_empty >= kMinNonEmpty &&
                   static_cast<double>(readable) / static_cast<double>(non_empty) >= kMinReadableShare;
    std::optional<ResidualSignal> signal;
    if (numeric) {
      for (size_t i = sample; i < pairs.size(); ++i) numbers.push_back(number_of(cells[i]));
      signal = numeric_signal(header[c], numbers, pairs);
    } else {
      signal = categorical_signal(header[c], cells, pairs);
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
