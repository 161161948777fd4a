#include "factor_cli/analysis/segment_store.h"

namespace tallowmere::analysis::pass {

WantedStats wanted_stats(const AnalysisSettings& s) {
  WantedStats wanted;
  wanted.stat[kMedianStat] = aggregate_rule(s.agg).takes_median;
  for (options::Percentile p : s.percentiles) wanted.stat[percentile_stat(p)] = true;
  return wanted;
}

Keeping keeping_of(const AnalysisSettings& s, bool per_segment_period, bool has_primary) {
  const bool median = aggregate_rule(s.agg).takes_median && has_primary;
  return Keeping{.wanted = wanted_stats(s),
                 .per_segment_period = per_segment_period,
                 .period_start = empty_period_totals(s.agg),
                 .period_medians = per_segment_period && median,
                 .values_outlive_pass = median};
}

void Segments::finish_pass(options::MetricAggregation agg) {
  index_.drop_lookup();
  if (per_segment_period_) {
    aggregate_period(agg, period_values_.get(), period_.size(),
                     [&](uint32_t id) -> PeriodGroupTotals& { return period_[id]; });
    period_values_.reset();
  }
  if (!keep_values_) return;
  order_listed();
  if (index_.size() > kListedSegments) order_logged();
}

void Segments::order_listed() {
  listed_stats_.assign(lists_.size(), OrderStats{});
  StatsScratch scratch;
  for (std::size_t k = 0; k < lists_.size(); ++k) {
    if (lists_[k].size() > 0) listed_stats_[k] = order_statistics(lists_[k], scratch);
  }
}

void Segments::order_logged() {
  const std::size_t logged = index_.size() - kListedSegments;
  const std::size_t per = wanted_.count();
  logged_stats_.assign(logged * slots_ * per, 0.0);
  std::vector<uint64_t> counts(logged);
  for (std::size_t slot = 0; slot < slots_; ++slot) {
    for (std::size_t j = 0; j < logged; ++j)
      counts[j] = tallies_[(kListedSegments + j) * stride_ + 2 + 2 * slot];
    logs_[slot].for_each_segment_sorted(counts, [&](uint32_t j, std::span<const double> sorted) {
      double* out = &logged_stats_[(j * slots_ + slot) * per];
      for (std::size_t stat = 0; stat < kOrderStats; ++stat) {
        if (wanted_.stat[stat]) *out++ = order_stat_sorted(stat, sorted);
      }
    });
  }
  if (!values_outlive_pass_) drop_values();
}

SlotStats Segments::stats(uint32_t id, std::size_t slot) const {
  const uint64_t* t = &tallies_[static_cast<std::size_t>(id) * stride_ + 1 + 2 * slot];
  SlotStats st{.n = t[1], .sum = std::bit_cast<double>(t[0])};
  if (!keep_values_ || st.n == 0) return st;
  if (id < kListedSegments) {
    st.order = listed_stats_[static_cast<std::size_t>(id) * slots_ + slot];
    return st;
  }
  const double* in = &logged_stats_[((id - kListedSegments) * slots_ + slot) * wanted_.count()];
  for (std::size_t stat = 0; stat < kOrderStats; ++stat) {
    if (wanted_.stat[stat]) st.order.at[stat] = *in++;
  }
  return st;
}

}  // namespace tallowmere::analysis::pass
