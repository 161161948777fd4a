#include "factor_cli/drivers/residual_signals.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/format.h"
#include "base/markdown_text.h"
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
                                             const ResidualPairs& pairs) {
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
  s.detail = std::string(r < 0 ? "lower" : "higher") +
             " values correlate with residual (corr=" + base::format_fixed_plus(r, 2) + ")";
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

// One value of a categorical column over the pairs: where it first appears, its residual sum
// (in pair order) and its row count.
struct ValueTotals {
  std::string_view value;
  size_t first = 0;
  double sum = 0.0;
  size_t count = 0;
};

// The buffers of the partitioned grouping, kept from one column to the next.
struct GroupingScratch {
  HashPartitions partitions;
  std::vector<ValueTotals> groups;  // of one partition
  std::vector<uint32_t> number_of;  // a partition position's group number, set at the value's first position
};

// Partitioned grouping, for columns with more distinct values than one cached table holds: the
// pairs are spread by the hash of their value over partitions of about 4096 pairs, each
// partition is grouped on its own (a value lives in one partition only, and a partition keeps
// pair order), and the groups that can win (3 rows or more) are returned in the order their
// values first appear.
std::vector<ValueTotals> group_by_partitions(const DriverRows& rows, size_t column,
                                             const ResidualPairs& pairs, GroupingScratch& scratch) {
  auto value_of = [&](size_t pair) { return inputs::trim_cell(rows.field(pairs[pair].row, column)); };
  HashPartitions& partitions = scratch.partitions;
  partitions.start(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    std::string_view value = value_of(i);
    if (!value.empty()) partitions.add(value, i);
  }

  std::vector<ValueTotals> winners;
  std::vector<ValueTotals>& groups = scratch.groups;
  std::vector<uint32_t>& number_of = scratch.number_of;
  for (size_t p = 0; p < partitions.partition_count(); ++p) {
    const std::vector<HashedText>& part = partitions.partition(p);
    groups.clear();
    number_of.resize(part.size());
    partitions.group(p, value_of, [&](size_t k, size_t first) {
      size_t pair = part[k].index;
      if (k == first) {
        number_of[k] = static_cast<uint32_t>(groups.size());
        groups.push_back({std::string_view(), pair, 0.0, 0});
      }
      ValueTotals& g = groups[number_of[first]];
      g.sum += pairs[pair].residual;
      ++g.count;
    });
    for (const ValueTotals& g : groups) {
      if (g.count < kMinGroupRows) continue;
      winners.push_back(g);
      winners.back().value = value_of(g.first);
    }
  }
  std::sort(winners.begin(), winners.end(),
            [](const ValueTotals& a, const ValueTotals& b) { return a.first < b.first; });
  return winners;
}

// The groups of the column's non-empty trimmed values, in the order the values first appear;
// groups that cannot win (fewer than 3 rows) may be left out.
std::vector<ValueTotals> group_values(const DriverRows& rows, size_t column, const ResidualPairs& pairs,
                                      GroupingScratch& scratch) {
  // Up to this many distinct values one table is used; past it, partitions.
  constexpr size_t kOneTable = 32768;
  TextIndex index;
  std::vector<ValueTotals> groups;
  for (size_t i = 0; i < pairs.size(); ++i) {
    std::string_view value = inputs::trim_cell(rows.field(pairs[i].row, column));
    if (value.empty()) continue;
    auto [number, inserted] = index.insert(value);
    if (inserted) {
      if (index.size() > kOneTable && pairs.size() < UINT32_MAX)
        return group_by_partitions(rows, column, pairs, scratch);
      groups.push_back({value, i, 0.0, 0});
    }
    groups[number].sum += pairs[i].residual;
    ++groups[number].count;
  }
  return groups;
}

std::optional<ResidualSignal> categorical_signal(const std::string& header_text, const DriverRows& rows,
                                                 size_t column, const ResidualPairs& pairs,
                                                 GroupingScratch& scratch) {
  // Groups in the order their value first appears, so equal scores resolve the same way on every
  // run; each group's residuals are summed in pair order.
  std::vector<ValueTotals> groups = group_values(rows, column, pairs, scratch);
  auto best = best_group(groups.size(), [&](size_t i) {
    return ResidualGroup{groups[i].value, groups[i].sum, groups[i].count};
  });
  if (!best || std::fabs(best->mean) < kMinGroupMean) return std::nullopt;
  ResidualSignal s;
  s.name = header_text + " = " + std::string(best->value);
  s.signal_type = "categorical";
  s.score = best->score;
  s.detail = "mean residual " + base::format_signed_amount(best->mean) + " (" + std::to_string(best->count) +
             " rows)";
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
    if (auto c = base::compare_float_keys(a.score, b.score, base::SortOrder::Descending); c != 0)
      return c < 0;
    return a.name < b.name;
  });
}

std::vector<ResidualSignal> find_residual_signals(const DriverRows& rows, const ResidualPairs& pairs,
                                                  const std::set<size_t>& excluded) {
  const Header& header = rows.header();
  std::vector<ResidualSignal> signals;
  if (pairs.empty()) return signals;
  NumberColumn numbers;
  numbers.reserve(pairs.size());
  GroupingScratch scratch;
  size_t sample = std::min(kNumericSampleRows, pairs.size());
  for (size_t c = 0; c < header.size(); ++c) {
    if (excluded.count(c) != 0 || names_a_date_or_time(header[c])) continue;
    // Each field is parsed once at most: the sample decides the column's kind, and a numeric
    // column only parses the rest of its fields.
    numbers.clear();
    size_t non_empty = 0;
    size_t readable = 0;
    for (size_t i = 0; i < sample; ++i) {
      std::string_view cell = inputs::trim_cell(rows.field(pairs[i].row, c));
      numbers.push_back(number_of(cell));
      if (cell.empty()) continue;
      ++non_empty;
      if (numbers.has(i)) ++readable;
    }
    bool numeric = non_empty >= kMinNonEmpty &&
                   static_cast<double>(readable) / static_cast<double>(non_empty) >= kMinReadableShare;
    std::optional<ResidualSignal> signal;
    if (numeric) {
      for (size_t i = sample; i < pairs.size(); ++i) {
        numbers.push_back(number_of(inputs::trim_cell(rows.field(pairs[i].row, c))));
      }
      signal = numeric_signal(header[c], numbers, pairs);
    } else {
      signal = categorical_signal(header[c], rows, c, pairs, scratch);
    }
    if (signal) signals.push_back(std::move(*signal));
  }
  sort_residual_signals(signals);
  if (signals.size() > kMaxSignals) signals.resize(kMaxSignals);
  return signals;
}

namespace {

void serialize_residual_signal(base::JsonWriter& json, const ResidualSignal& signal) {
  json.begin_sorted_object()
      .field("detail", signal.detail)
      .field("name", signal.name)
      .field("score", signal.score)
      .field("signal_type", signal.signal_type)
      .end_object();
}

}  // namespace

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

std::string signal_line(const ResidualSignal& signal) {
  return "- " + segment_label(signal.name) + ": " + signal.detail;
}

std::string signal_markdown_line(const ResidualSignal& signal) {
  return "- " + base::markdown_text(segment_label(signal.name)) + ": " + signal.detail;
}

}  // namespace tallowmere::drivers
