#include "factor_cli/drivers/residual_signals.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/format.h"
#include "base/markdown_text.h"
#include "base/numbers.h"
#include "base/sort.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "factor_cli/drivers/column_sample.h"
#include "factor_cli/inputs/columns.h"
#include "factor_cli/inputs/csv_frame.h"

namespace tallowmere::drivers {

namespace {

constexpr size_t kMaxSignals = 3;

// The pairs of one block: each pair's table row and residual.
struct PairBlock {
  uint32_t rows[kBlockRows];
  double residuals[kBlockRows];
  size_t size = 0;
};

// Calls f(block) for the first `limit` pairs, in order, a block at a time.
template <typename F>
void for_each_pair_block(const DriverRows& rows, const ResidualModel& model, size_t limit, F f) {
  auto block = std::make_unique<PairBlock>();
  auto residuals = std::make_unique<NumberBlock>();
  auto scratch = std::make_unique<NumberBlock[]>(model.scratch_blocks());
  std::vector<uint32_t> table_rows(kBlockRows);
  size_t taken = 0;
  for (size_t begin = 0; begin < rows.size() && taken < limit; begin += kBlockRows) {
    const size_t end = std::min(begin + kBlockRows, rows.size());
    rows.table_rows(begin, end, table_rows.data());
    model.fill(begin, end, *residuals, scratch.get());
    block->size = 0;
    for (size_t i = 0; i < end - begin && taken < limit; ++i) {
      if (!residuals->present[i]) continue;
      block->rows[block->size] = table_rows[i];
      block->residuals[block->size] = residuals->values[i];
      ++block->size;
      ++taken;
    }
    if (block->size > 0) f(*block);
  }
}

std::optional<ResidualSignal> numeric_signal(const std::string& header_text, const TableColumn& column,
                                             const DriverRows& rows, const ResidualModel& residuals) {
  // Every pair is read twice (the means, then the centred sums) rather than kept.
  PearsonPairs pairs;
  auto numbers = std::make_unique<NumberBlock>();
  auto read = [&](const PairBlock& b) { column.numbers(b.rows, b.size, numbers->values, numbers->present); };
  for_each_pair_block(rows, residuals, SIZE_MAX, [&](const PairBlock& b) {
    read(b);
    for (size_t i = 0; i < b.size; ++i) {
      if (numbers->present[i]) pairs.first(numbers->values[i], b.residuals[i]);
    }
  });
  if (pairs.count() < kMinCorrelationPairs) return std::nullopt;
  pairs.centre();
  for_each_pair_block(rows, residuals, SIZE_MAX, [&](const PairBlock& b) {
    read(b);
    for (size_t i = 0; i < b.size; ++i) {
      if (numbers->present[i]) pairs.second(numbers->values[i], b.residuals[i]);
    }
  });
  const double r = pairs.r();
  if (!std::isfinite(r) || std::fabs(r) < kMinCorrelation) return std::nullopt;
  ResidualSignal s;
  s.name = header_text;
  s.signal_type = "numeric";
  s.score = std::fabs(r);
  s.detail = std::string(r < 0 ? "lower" : "higher") +
             " values correlate with residual (corr=" + base::format_fixed_plus(r, 2) + ")";
  return s;
}

// The best of `n` groups, `group(i)` giving the i-th, and its index; see best_residual_category.
template <typename GroupAt>
std::optional<std::pair<size_t, BestResidualCategory>> best_group(size_t n, GroupAt group) {
  std::optional<std::pair<size_t, BestResidualCategory>> best;
  for (size_t i = 0; i < n; ++i) {
    ResidualGroup g = group(i);
    if (g.count < kMinGroupRows) continue;
    double mean = g.sum / static_cast<double>(g.count);
    double score = std::sqrt(static_cast<double>(g.count)) * std::fabs(mean);
    if (!best || score > best->second.score) best = {i, BestResidualCategory{g.value, mean, g.count, score}};
  }
  return best;
}

// One value of a categorical column over the pairs: the table row where it first appears, its
// residual sum (in pair order) and its row count.
struct ValueTotals {
  uint32_t first = 0;
  double sum = 0.0;
  size_t count = 0;
};

// The groups of the column's non-empty trimmed values, in the order the values first appear.
// Values are told apart by their keys: codes of a text column index a table, the keys of a
// number column a map.
std::vector<ValueTotals> group_values(const TableColumn& column, const DriverRows& rows,
                                      const ResidualModel& residuals) {
  std::vector<ValueTotals> groups;
  std::vector<uint32_t> by_code;
  std::unordered_map<uint64_t, uint32_t> by_key;
  const bool coded = column.kept().kind == CellsKind::Text;
  if (coded) by_code.assign(column.distinct(), UINT32_MAX);
  for_each_pair_block(rows, residuals, SIZE_MAX, [&](const PairBlock& b) {
    for (size_t i = 0; i < b.size; ++i) {
      const uint64_t key = column.key(b.rows[i]);
      if (key == kNoKey) continue;
      uint32_t& number = coded ? by_code[key] : by_key.try_emplace(key, UINT32_MAX).first->second;
      if (number == UINT32_MAX) {
        number = static_cast<uint32_t>(groups.size());
        groups.push_back({b.rows[i], 0.0, 0});
      }
      groups[number].sum += b.residuals[i];
      ++groups[number].count;
    }
  });
  return groups;
}

std::optional<ResidualSignal> categorical_signal(const std::string& header_text, const TableColumn& column,
                                                 const DriverRows& rows, const ResidualModel& residuals) {
  // Groups in the order their value first appears, so equal scores resolve the same way on every
  // run; each group's residuals are summed in pair order.
  std::vector<ValueTotals> groups = group_values(column, rows, residuals);
  auto best = best_group(groups.size(), [&](size_t i) {
    return ResidualGroup{std::string_view(), groups[i].sum, groups[i].count};
  });
  if (!best || std::fabs(best->second.mean) < kMinGroupMean) return std::nullopt;
  ResidualSignal s;
  s.name = header_text + " = " + column.text(groups[best->first].first);
  s.signal_type = "categorical";
  s.score = best->second.score;
  s.detail = "mean residual " + base::format_signed_amount(best->second.mean) + " (" +
             std::to_string(best->second.count) + " rows)";
  return s;
}

// The signal of one column: numeric (`numeric` set) when at least 20 of the first 5000 pairs'
// cells are not empty and 80% of those read as numbers, else categorical.
std::optional<ResidualSignal> column_signal(const DriverRows& rows, const ResidualModel& residuals, size_t c,
                                            uint8_t& numeric) {
  const TableColumn& column = rows.column(c);
  size_t non_empty = 0;
  size_t readable = 0;
  for_each_pair_block(rows, residuals, kSampleRows, [&](const PairBlock& b) {
    for (size_t i = 0; i < b.size; ++i) {
      if (column.empty(b.rows[i])) continue;
      ++non_empty;
      if (column.number(b.rows[i])) ++readable;
    }
  });
  const std::string& name = rows.header()[c];
  numeric = mostly_numbers(non_empty, readable) ? 1 : 0;
  return numeric != 0 ? numeric_signal(name, column, rows, residuals)
                      : categorical_signal(name, column, rows, residuals);
}

}  // namespace

bool residual_search_triggered(double residual_amount, std::optional<double> residual_pct) {
  // A residual this small is rounding noise of a large total, whatever its amount: no column
  // lines up with it. (An amount that is not a number is no noise.)
  if (residual_pct && std::fabs(*residual_pct) < kResidualNoisePct && !std::isnan(residual_amount))
    return false;
  const bool small_pct = !residual_pct || std::fabs(*residual_pct) < 0.5;
  return !(std::fabs(residual_amount) < 10000.0 && small_pct);
}

bool residual_search_triggered_on_base(double residual_amount, double residual_pct, double base) {
  return residual_search_triggered(residual_amount,
                                   base::is_zero_base(base) ? std::nullopt : std::optional(residual_pct));
}

std::optional<BestResidualCategory> best_residual_category(const std::vector<ResidualGroup>& groups) {
  auto best = best_group(groups.size(), [&](size_t i) { return groups[i]; });
  if (!best) return std::nullopt;
  return best->second;
}

void sort_residual_signals(std::vector<ResidualSignal>& signals) {
  // Score descending (a not-a-number score last), then name ascending in byte order.
  std::stable_sort(signals.begin(), signals.end(), [](const ResidualSignal& a, const ResidualSignal& b) {
    if (auto c = base::compare_float_keys(a.score, b.score, base::SortOrder::Descending); c != 0)
      return c < 0;
    return a.name < b.name;
  });
}

std::vector<ResidualSignal> listed_signals(std::vector<ResidualSignal> accounted,
                                           const std::vector<ResidualSignal>& searched) {
  accounted.insert(accounted.end(), searched.begin(), searched.end());
  return accounted;
}

std::vector<ResidualSignal> find_residual_signals(const DriverRows& rows, const ResidualModel& residuals,
                                                  const std::set<size_t>& excluded,
                                                  ResidualSearch* searched) {
  const Header& header = rows.header();
  std::vector<size_t> columns;
  for (size_t c = 0; c < header.size(); ++c) {
    if (excluded.count(c) == 0 && !inputs::names_a_date_or_time(header[c])) columns.push_back(c);
  }
  // Each column is searched on one thread, over the pairs in order; the columns side by side.
  std::vector<std::optional<ResidualSignal>> found(columns.size());
  std::vector<uint8_t> numeric(columns.size(), 0);  // each written by the thread of its column
  std::atomic<size_t> next{0};
  base::run_on_threads(std::min(base::configured_threads(), columns.size()), [&] {
    for (size_t k = next++; k < columns.size(); k = next++)
      found[k] = column_signal(rows, residuals, columns[k], numeric[k]);
  });
  if (searched != nullptr) {
    searched->numeric = static_cast<size_t>(std::count(numeric.begin(), numeric.end(), uint8_t{1}));
    searched->categorical = columns.size() - searched->numeric;
  }
  std::vector<ResidualSignal> signals;
  for (auto& s : found) {
    if (s) signals.push_back(std::move(*s));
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
  return "- " + base::markdown_text(segment_label(signal.name)) + ": " + base::markdown_text(signal.detail);
}

}  // namespace tallowmere::drivers
