#include "factor_cli/analysis/period_compare.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/sort.h"
#include "factor_cli/analysis/segment_rows.h"

namespace tallowmere::analysis {

namespace {

constexpr std::size_t kMaxPeriodMovers = 20;

}  // namespace

PeriodGroupTotals empty_period_totals(options::MetricAggregation agg) {
  const double start = aggregate_rule(agg).period_start;
  return PeriodGroupTotals{.current_primary_metric_value = start, .previous_primary_metric_value = start};
}

void aggregate_period_totals(PeriodGroupTotals& totals, options::MetricAggregation agg, double current_median,
                             double previous_median) {
  if (aggregate_rule(agg).is_sum) return;
  // A mean or a median of no value is no number at all (a sum of none is 0, and stays).
  auto aggregate = [&](uint64_t values, double sum, double median) {
    if (!aggregate_exists(agg, values)) return std::numeric_limits<double>::quiet_NaN();
    SlotStats st{.n = values, .sum = sum};
    st.order.at[kMedianStat] = median;
    return aggregate_of(st, agg);
  };
  totals.current_primary_metric_value =
      aggregate(totals.current_values, totals.current_primary_metric_value, current_median);
  totals.previous_primary_metric_value =
      aggregate(totals.previous_values, totals.previous_primary_metric_value, previous_median);
}

int64_t record_delta(uint64_t current, uint64_t previous) {
  return static_cast<int64_t>(current - previous);  // two's complement: negative when it shrank
}

namespace {

PeriodMover period_mover(const PeriodEntry& entry) {
  const PeriodGroupTotals& t = entry.totals;
  return PeriodMover{
      .group = entry.key,
      .current_records = t.current_records,
      .previous_records = t.previous_records,
      .current_primary_metric_value = t.current_primary_metric_value,
      .previous_primary_metric_value = t.previous_primary_metric_value,
      .delta_primary_metric_value = t.current_primary_metric_value - t.previous_primary_metric_value,
      .delta_records = record_delta(t.current_records, t.previous_records),
      .current_values = t.current_values,
      .previous_values = t.previous_values,
  };
}

}  // namespace

std::vector<PeriodMover> period_metric_deltas(std::span<const PeriodEntry> entries) {
  std::vector<PeriodMover> movers;
  movers.reserve(entries.size());
  for (const PeriodEntry& e : entries) movers.push_back(period_mover(e));
  return movers;
}

std::vector<PeriodMover> period_movers(std::span<const PeriodEntry> entries) {
  // Each entry's change as a reader of the JSON sees it: a change written as null (NaN, infinity)
  // is 0. Every key is a number, so plain comparisons order them.
  std::vector<double> change(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PeriodGroupTotals& t = entries[i].totals;
    const double delta = t.current_primary_metric_value - t.previous_primary_metric_value;
    change[i] = std::isfinite(delta) ? delta : 0.0;
  }
  // The entries are in byte order of their keys, so an entry's index orders equal changes by label.
  std::vector<std::size_t> kept(entries.size());
  std::iota(kept.begin(), kept.end(), std::size_t{0});
  // The movers kept are the largest changes either way, so that a total that rose keeps its
  // largest rises as one that fell keeps its largest falls; of equal magnitudes at the cut, the
  // first labels. Only the kept ones are sorted.
  if (kept.size() > kMaxPeriodMovers) {
    auto larger = [&](std::size_t a, std::size_t b) {
      const double size_a = std::abs(change[a]);
      const double size_b = std::abs(change[b]);
      return size_a != size_b ? size_a > size_b : a < b;
    };
    std::nth_element(kept.begin(), kept.begin() + kMaxPeriodMovers, kept.end(), larger);
    kept.resize(kMaxPeriodMovers);
  }
  // Written in ascending order of their change (largest fall first, largest rise last).
  std::sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
    return change[a] != change[b] ? change[a] < change[b] : a < b;
  });
  std::vector<PeriodMover> movers;
  movers.reserve(kept.size());
  for (std::size_t i : kept) movers.push_back(period_mover(entries[i]));
  return movers;
}

std::vector<PeriodShareDelta> period_share_deltas(std::span<const PeriodEntry> entries,
                                                  uint64_t previous_total, uint64_t current_total) {
  std::vector<PeriodShareDelta> out;
  out.reserve(entries.size());
  for (const PeriodEntry& e : entries) {
    const PeriodGroupTotals& t = e.totals;
    double previous_share = group_share_pct(t.previous_records, previous_total);
    double current_share = group_share_pct(t.current_records, current_total);
    out.push_back(PeriodShareDelta{
        .label = e.key,
        .previous_records = t.previous_records,
        .current_records = t.current_records,
        .previous_share_pct = previous_share,
        .current_share_pct = current_share,
        .delta_share_pp = current_share - previous_share,
        .previous_primary = t.previous_primary_metric_value,
        .current_primary = t.current_primary_metric_value,
    });
  }
  return out;
}

void sort_period_metric_deltas(std::vector<PeriodMover>& deltas) {
  // Largest decrease first; a NaN change goes last. (The movers of the JSON sort a NaN change as
  // 0 instead, as a reader of the JSON sees it written as null.)
  base::stable_sort_by_float_key(
      deltas, [](const PeriodMover& d) { return d.delta_primary_metric_value; }, base::SortOrder::Ascending);
}

void sort_period_share_deltas(std::vector<PeriodShareDelta>& deltas) {
  std::stable_sort(deltas.begin(), deltas.end(), [](const PeriodShareDelta& a, const PeriodShareDelta& b) {
    return std::abs(a.delta_share_pp) > std::abs(b.delta_share_pp);
  });
}

std::pair<uint64_t, uint64_t> count_window_segments(std::span<const PeriodEntry> entries) {
  uint64_t previous = 0;
  uint64_t current = 0;
  for (const PeriodEntry& e : entries) {
    if (e.totals.previous_records > 0) ++previous;
    if (e.totals.current_records > 0) ++current;
  }
  return {previous, current};
}

}  // namespace tallowmere::analysis
