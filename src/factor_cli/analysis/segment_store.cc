/*
 * Accumulates segments during the record pass and turns their kept values into order statistics
 * afterwards. keeping_of derives from the settings which statistics, period totals and value
 * copies a Segments keeps. Segments tallies record count, sum and value count per slot in one
 * strided run of words. It keeps values in lists for the first kListedSegments segments and in
 * per-slot logs for later ones; finish_pass converts both into statistics that stats reads back.
 * aggregate_period replaces period running sums by the run's aggregate, taking medians from
 * WindowValues when kept, and PeriodKeys lists its per-key totals in label order.
 */
#include "factor_cli/analysis/segment_store.h"

#include <limits>

#include "base/check.h"

namespace tallowmere::analysis::pass {

WantedStats wanted_stats(const AnalysisSettings& s) {
  WantedStats wanted;
  // The median is wanted only when the aggregate takes it; each requested percentile marks its own
  // statistic.
  wanted.stat[kMedianStat] = aggregate_rule(s.agg).takes_median;
  for (options::Percentile p : s.percentiles) wanted.stat[percentile_stat(p)] = true;
  return wanted;
}

Keeping keeping_of(const AnalysisSettings& s, bool per_segment_period, bool has_primary) {
  // Values are needed for medians only with a primary metric; then they also feed per-segment
  // period medians and must outlive the pass.
  const bool median = aggregate_rule(s.agg).takes_median && has_primary;
  return Keeping{.wanted = wanted_stats(s),
                 .per_segment_period = per_segment_period,
                 .period_start = empty_period_totals(s.agg),
                 .period_medians = per_segment_period && median,
                 .values_outlive_pass = median};
}

double WindowValues::median(Window window) const {
  StatsScratch scratch;
  return order_statistics(keyed_ ? logs_[at(window)].values() : lists_[at(window)], scratch).median();
}

void WindowValues::medians_into(std::span<PeriodGroupTotals> totals) const {
  TM_CHECK(keyed_);
  // Each key's value count in the window lets the log group its values by key; every figure starts
  // as NaN, so a key without values in a window keeps no figure.
  std::vector<uint64_t> counts(totals.size());
  for (const Window window : {Window::Current, Window::Previous}) {
    auto figure = [&](PeriodGroupTotals& t) -> double& {
      return window == Window::Current ? t.current_primary_metric_value : t.previous_primary_metric_value;
    };
    for (std::size_t k = 0; k < totals.size(); ++k) {
      PeriodGroupTotals& t = totals[k];
      counts[k] = window == Window::Current ? t.current_values : t.previous_values;
      figure(t) = std::numeric_limits<double>::quiet_NaN();
    }
    logs_[at(window)].for_each_segment_sorted(counts, [&](uint32_t k, std::span<const double> sorted) {
      figure(totals[k]) = median_sorted(sorted);
    });
  }
}

void aggregate_period(options::MetricAggregation agg, const WindowValues* values,
                      std::span<PeriodGroupTotals> totals) {
  // Without kept window values, a median run falls back to aggregate_period_totals like any other
  // aggregate.
  if (aggregate_rule(agg).takes_median && values != nullptr) {
    values->medians_into(totals);
    return;
  }
  for (PeriodGroupTotals& t : totals) aggregate_period_totals(t, agg);
}

Segments::Segments(std::size_t slots, const Keeping& keeping)
    : slots_(slots),
      stride_(1 + 2 * slots),
      keep_values_(keeping.wanted.count() > 0),
      wanted_(keeping.wanted),
      per_segment_period_(keeping.per_segment_period),
      period_start_(keeping.period_start),
      values_outlive_pass_(keeping.values_outlive_pass),
      logs_(keep_values_ ? slots : 0) {
  if (keeping.period_medians) period_values_ = std::make_unique<WindowValues>(true);
}

uint32_t Segments::added(uint32_t id, std::string_view label) {
  // The new segment's words are appended at the end, so its id must be the next number; each
  // slot's sum starts as the bits of -0.0.
  tallies_.resize(tallies_.size() + stride_, 0);
  for (std::size_t slot = 0; slot < slots_; ++slot)
    tallies_[static_cast<std::size_t>(id) * stride_ + 1 + 2 * slot] = kNoSum;
  blank_.push_back(is_blank_segment(label) ? 1 : 0);
  // Only listed segments get lists, slots_ of them each.
  if (keep_values_ && id < kListedSegments) lists_.resize(lists_.size() + slots_);
  if (per_segment_period_) period_.push_back(period_start_);
  return id;
}

void Segments::finish_pass(options::MetricAggregation agg) {
  // With the lookup dropped, find_or_add may no longer be called.
  index_.drop_lookup();
  if (per_segment_period_) {
    // The window values are released once their medians are taken.
    aggregate_period(agg, period_values_.get(), {period_.data(), period_.size()});
    period_values_.reset();
  }
  if (!keep_values_) return;
  order_listed();
  // Logged segments exist only beyond kListedSegments.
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
  // Only wanted statistics are stored, packed: with two wanted and 2 slots, logged segment j's
  // slot 1 begins at (j*2+1)*2.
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

void Segments::append_values(std::span<const uint32_t> ids, std::size_t slot,
                             std::span<ValueList* const> outs, ValueArena& arena) const {
  std::vector<uint32_t> logged;
  std::vector<ValueList*> logged_outs;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Listed ids are served from their lists directly; logged ids are gathered so the slot's log
    // is read once for all of them.
    if (ids[i] < kListedSegments) {
      lists_[static_cast<std::size_t>(ids[i]) * slots_ + slot].append_to(*outs[i], arena);
    } else {
      logged.push_back(ids[i] - kListedSegments);
      logged_outs.push_back(outs[i]);
    }
  }
  if (!logged.empty()) logs_[slot].append_segments_to(logged, logged_outs, arena);
}

void Segments::drop_values() {
  logs_.clear();
  log_arena_.reset();
}

SlotStats Segments::stats(uint32_t id, std::size_t slot) const {
  const uint64_t* t = &tallies_[static_cast<std::size_t>(id) * stride_ + 1 + 2 * slot];
  // The sum is kept as the bit pattern of a double, so it is read back by bit_cast.
  SlotStats st{.n = t[1], .sum = std::bit_cast<double>(t[0])};
  // Without kept values, or with no value in the slot, the order statistics stay default.
  if (!keep_values_ || st.n == 0) return st;
  if (id < kListedSegments) {
    st.order = listed_stats_[static_cast<std::size_t>(id) * slots_ + slot];
    return st;
  }
  const double* in = &logged_stats_[((id - kListedSegments) * slots_ + slot) * wanted_.count()];
  for (std::size_t stat = 0; stat < kOrderStats; ++stat) {
    // Statistics are unpacked in the same ascending order in which order_logged packed them.
    if (wanted_.stat[stat]) st.order.at[stat] = *in++;
  }
  return st;
}

std::vector<PeriodEntry> PeriodKeys::entries() const {
  std::vector<PeriodEntry> out;
  out.reserve(totals_.size());
  // Labels are copied into strings, so the entries do not depend on the index's storage.
  for (uint32_t id : index_.ids_in_label_order())
    out.push_back(PeriodEntry{std::string(index_.label(id)), totals_[id]});
  return out;
}

}  // namespace tallowmere::analysis::pass
