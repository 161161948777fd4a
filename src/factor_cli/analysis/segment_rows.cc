#include "factor_cli/analysis/segment_rows.h"

#include <algorithm>

#include "base/check.h"
#include "factor_cli/analysis/segment_values.h"

namespace tallowmere::analysis {

ValueLayout::ValueLayout(const std::vector<std::string>& metrics,
                         const std::vector<options::Percentile>& percentiles)
    : percentiles_(percentiles) {
  slots_ = metrics;
  std::sort(slots_.begin(), slots_.end());
  slots_.erase(std::unique(slots_.begin(), slots_.end()), slots_.end());

  const std::vector<std::string> names = options::as_str(percentiles);
  aggregate_key_.resize(slots_.size());
  percentile_keys_.resize(slots_.size());
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    aggregate_key_[s] = add_key(slots_[s]);
    for (const std::string& p : names) percentile_keys_[s].push_back(add_key(slots_[s] + "_" + p));
  }

  value_columns_ = metrics;
  for (const std::string& metric : metrics) {
    for (const std::string& p : names) value_columns_.push_back(metric + "_" + p);
  }
}

std::size_t ValueLayout::add_key(const std::string& key) {
  auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it != keys_.end()) return static_cast<std::size_t>(it - keys_.begin());
  keys_.push_back(key);
  return keys_.size() - 1;
}

std::size_t ValueLayout::slot_of(std::string_view metric) const {
  auto it = std::lower_bound(slots_.begin(), slots_.end(), metric);
  TM_CHECK_MSG(it != slots_.end() && *it == metric, "a metric of the list has a slot");
  return static_cast<std::size_t>(it - slots_.begin());
}

std::optional<std::size_t> ValueLayout::key_index(std::string_view key) const {
  auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it == keys_.end()) return std::nullopt;
  return static_cast<std::size_t>(it - keys_.begin());
}

double group_share_pct(uint64_t count, uint64_t records) {
  if (records == 0) return 0;
  return static_cast<double>(count) / static_cast<double>(records) * 100.0;
}

void fill_segment_values(const ValueLayout& layout, options::MetricAggregation agg,
                         std::span<const SlotStats> stats, std::vector<std::optional<double>>& out) {
  TM_CHECK(stats.size() == layout.slots().size());
  out.assign(layout.keys().size(), std::nullopt);
  for_each_segment_value(
      layout, agg, [&](std::size_t slot) { return stats[slot]; },
      [&](std::size_t key, double value) { out[key] = value; });
}

double sum_top_rows_metric(std::span<const SegmentRow> rows, std::size_t n, std::optional<std::size_t> key) {
  double sum = -0.0;
  for (std::size_t i = 0; i < rows.size() && i < n; ++i) sum += rows[i].value(key).value_or(0.0);
  return sum;
}

}  // namespace tallowmere::analysis
