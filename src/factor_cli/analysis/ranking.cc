#include "factor_cli/analysis/ranking.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <tuple>
#include <utility>

#include "base/check.h"
#include "base/fmt.h"
#include "base/huge_pages.h"
#include "base/markdown_text.h"
#include "base/merge_runs.h"
#include "base/sort.h"
#include "base/strings.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "factor_cli/analysis/number_text.h"
#include "factor_cli/analysis/segment_rows.h"

namespace tallowmere::analysis {

namespace {

// Descending order of a float key with NaN after every number: a strict weak order.
bool descending_nan_last(double a, double b) {
  return base::float_key_before(a, b, base::SortOrder::Descending);
}

}  // namespace

bool ranks_before(double a, double b) { return descending_nan_last(a, b); }

namespace {

// Stable sort of the rows by a key taken from each row once: the keys are sorted with their row
// numbers beside them, then the rows are put in that order.
template <class Key, class Before>
void stable_sort_rows(SegmentRows& rows, Key key_of, Before before) {
  using K = decltype(key_of(rows[0]));
  if (rows.size() < 2) return;
  std::vector<std::pair<K, uint32_t>> keyed(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keyed[i] = {key_of(rows[i]), static_cast<uint32_t>(i)};
  std::stable_sort(keyed.begin(), keyed.end(),
                   [&](const auto& a, const auto& b) { return before(a.first, b.first); });
  std::vector<uint32_t> order(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
  rows.reorder(order);
}

// Count descending.
void sort_rows_by_count(SegmentRows& rows) {
  stable_sort_rows(
      rows, [](const SegmentRow& row) { return row.count; }, [](uint64_t a, uint64_t b) { return a > b; });
}

// Value under `key` descending; a row without the value sorts as 0, NaN after every number.
void sort_rows_by_rank_metric(SegmentRows& rows, std::optional<std::size_t> key) {
  stable_sort_rows(
      rows, [&](const SegmentRow& row) { return row.value(key).value_or(0.0); }, ranks_before);
}

}  // namespace

namespace {

// A rank key as the bits that tell keys apart under ranks_before: every NaN alike, negative zero
// as zero.
uint64_t key_bits(double key) {
  if (std::isnan(key)) return std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN());
  return key == 0 ? 0 : std::bit_cast<uint64_t>(key);
}

// Distinct keys (their key_bits), each with a number: an open-addressed table of fixed size that
// takes at most `most` keys, at most half full.
class KeyTable {
 public:
  struct Slot {
    uint64_t bits = 0;
    uint32_t value = 0;
    bool used = false;
  };

  explicit KeyTable(std::size_t most) : most_(most), slots_(std::bit_ceil(2 * most + 2)) {}

  // The key's slot, added with the value 0 if new; null for a new key once `most` are held.
  Slot* find_or_add(uint64_t bits) {
    Slot* s = probe(bits);
    if (!s->used) {
      if (size_ == most_) return nullptr;
      *s = Slot{bits, 0, true};
      ++size_;
    }
    return s;
  }
  // The slot of a key the table holds.
  const Slot& at(uint64_t bits) const { return *const_cast<KeyTable*>(this)->probe(bits); }
  const std::vector<Slot>& slots() const { return slots_; }
  std::size_t size() const { return size_; }

 private:
  Slot* probe(uint64_t bits) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
    while (slots_[i].used && slots_[i].bits != bits) i = (i + 1) & mask;
    return &slots_[i];
  }

  std::size_t most_;
  std::size_t size_ = 0;
  std::vector<Slot> slots_;
};

bool left_out_at(std::span<const uint8_t> left_out, std::size_t place) {
  return !left_out.empty() && left_out[place] != 0;
}

// rank_places by counting, or nothing when the places hold more than `most` distinct keys. The
// chunks of places are the same in both passes: the first counts each chunk's keys, the second
// hands out, in each chunk, the rows that its keys take, from the rows of the same key in the
// chunks before it.
std::optional<std::size_t> rank_by_counting(std::span<const double> keys, std::span<const uint8_t> left_out,
                                            std::span<uint32_t> rows, std::size_t threads, std::size_t most) {
  const std::size_t n = keys.size();
  const std::size_t chunk = std::max<std::size_t>(1, (n + 4 * threads - 1) / (4 * threads));
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::vector<KeyTable> counted(chunks, KeyTable(std::min(most, chunk)));
  std::atomic<bool> too_many = false;
  base::for_each_chunk(n, chunk, threads, [&](std::size_t first, std::size_t end) {
    KeyTable& table = counted[first / chunk];
    for (std::size_t p = first; p < end && !too_many.load(std::memory_order_relaxed); ++p) {
      if (left_out_at(left_out, p)) continue;
      KeyTable::Slot* slot = table.find_or_add(key_bits(keys[p]));
      if (slot == nullptr) {
        too_many = true;
        return;
      }
      ++slot->value;
    }
  });
  if (too_many) return std::nullopt;

  // Every distinct key, numbered in rank order: the numbers are the buckets of the counting sort.
  KeyTable buckets(most);
  std::vector<uint64_t> order;
  for (const KeyTable& table : counted) {
    for (const KeyTable::Slot& slot : table.slots()) {
      if (!slot.used) continue;
      KeyTable::Slot* global = buckets.find_or_add(slot.bits);
      if (global == nullptr) return std::nullopt;
      if (global->value++ == 0) order.push_back(slot.bits);
    }
  }
  std::sort(order.begin(), order.end(), [](uint64_t a, uint64_t b) {
    return ranks_before(std::bit_cast<double>(a), std::bit_cast<double>(b));
  });
  for (std::size_t b = 0; b < order.size(); ++b)
    buckets.find_or_add(order[b])->value = static_cast<uint32_t>(b);

  // next[c * B + b]: the next row of bucket b in chunk c, after the rows of the buckets before b
  // and of bucket b in the chunks before c.
  const std::size_t width = order.size();
  std::vector<std::size_t> next(chunks * width, 0);
  for (std::size_t c = 0; c < chunks; ++c) {
    for (const KeyTable::Slot& slot : counted[c].slots())
      if (slot.used) next[c * width + buckets.at(slot.bits).value] = slot.value;
  }
  std::size_t row = 0;
  for (std::size_t b = 0; b < width; ++b) {
    for (std::size_t c = 0; c < chunks; ++c) row += std::exchange(next[c * width + b], row);
  }
  counted.clear();
  base::for_each_chunk(n, chunk, threads, [&](std::size_t first, std::size_t end) {
    // No key at all (every place left out) leaves `next` empty: its data, not an element of it.
    std::size_t* mine = next.data() + first / chunk * width;
    for (std::size_t p = first; p < end; ++p) {
      rows[p] = left_out_at(left_out, p) ? kNoRow
                                         : static_cast<uint32_t>(mine[buckets.at(key_bits(keys[p])).value]++);
    }
  });
  return row;
}

// rank_places by sorting: each chunk of places sorted by key on a thread of its own (ties in place
// order), the chunks merged.
std::size_t rank_by_sorting(std::span<const double> keys, std::span<const uint8_t> left_out,
                            std::span<uint32_t> rows, std::size_t threads, std::size_t parallel_merge_from) {
  struct Entry {
    double key;
    uint32_t place;
  };
  const auto before = [](const Entry& a, const Entry& b) {
    if (ranks_before(a.key, b.key)) return true;
    if (ranks_before(b.key, a.key)) return false;
    return a.place < b.place;
  };
  const std::size_t n = keys.size();
  const std::size_t chunk = std::max<std::size_t>(1, (n + threads - 1) / threads);
  std::vector<base::LargeVector<Entry>> runs((n + chunk - 1) / chunk);
  base::for_each_chunk(n, chunk, threads, [&](std::size_t first, std::size_t end) {
    base::LargeVector<Entry>& run = runs[first / chunk];
    run.reserve(end - first);
    for (std::size_t p = first; p < end; ++p) {
      if (left_out_at(left_out, p)) {
        rows[p] = kNoRow;
      } else {
        run.push_back(Entry{keys[p], static_cast<uint32_t>(p)});
      }
    }
    std::sort(run.begin(), run.end(), before);
  });
  std::size_t ranked = 0;
  for (const auto& run : runs) ranked += run.size();
  base::merge_runs(
      std::vector<std::span<const Entry>>(runs.begin(), runs.end()), threads, before,
      [&](std::size_t, const Entry& e, std::size_t at) { rows[e.place] = static_cast<uint32_t>(at); },
      parallel_merge_from);
  return ranked;
}

}  // namespace

std::size_t rank_places(std::span<const double> keys, std::span<const uint8_t> left_out,
                        std::span<uint32_t> rows, std::size_t threads, std::size_t buckets_up_to,
                        std::size_t parallel_merge_from) {
  TM_CHECK(rows.size() == keys.size() && (left_out.empty() || left_out.size() == keys.size()));
  threads = std::max<std::size_t>(threads, 1);
  if (buckets_up_to > 0) {
    if (std::optional<std::size_t> ranked = rank_by_counting(keys, left_out, rows, threads, buckets_up_to))
      return *ranked;
  }
  return rank_by_sorting(keys, left_out, rows, threads, parallel_merge_from);
}

uint64_t top5_record_count(std::vector<uint64_t> counts) {
  constexpr std::size_t kTop = 5;
  if (counts.size() > kTop) {
    std::nth_element(counts.begin(), counts.begin() + kTop - 1, counts.end(), std::greater<>());
    counts.resize(kTop);
  }
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  return total;
}

double top5_share_pct(double top5_count, uint64_t records) {
  if (records == 0) return 0.0;
  return top5_count / static_cast<double>(records) * 100.0;
}

std::pair<double, double> period_top5_concentration(std::span<const PeriodEntry> entries,
                                                    uint64_t previous_total, uint64_t current_total) {
  std::vector<uint64_t> previous;
  std::vector<uint64_t> current;
  previous.reserve(entries.size());
  current.reserve(entries.size());
  for (const PeriodEntry& e : entries) {
    previous.push_back(e.totals.previous_records);
    current.push_back(e.totals.current_records);
  }
  return {top5_share_pct(static_cast<double>(top5_record_count(std::move(previous))), previous_total),
          top5_share_pct(static_cast<double>(top5_record_count(std::move(current))), current_total)};
}

namespace {

// The non-blank row with the greatest count and how many non-blank rows share that count. Among
// equal counts the first in rank order is named, the row the report's table lists first, so that
// the sentences naming the largest segment never contradict the table beneath them. The first
// row when every row is blank (a blank segment is one label, so it stands alone); nothing
// without rows.
std::pair<std::optional<std::size_t>, uint64_t> largest_nonblank_segment(const SegmentRows& rows) {
  std::optional<std::size_t> best;
  uint64_t tied = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows.blank(i)) continue;
    if (!best || rows.count(i) > rows.count(*best)) {
      best = i;
      tied = 1;
    } else if (rows.count(i) == rows.count(*best)) {
      ++tied;
    }
  }
  if (!best && !rows.empty()) return {0, 1};
  return {best, tied};
}

// The labels of the first five rows, each as a markdown code span ("`North`").
std::vector<std::string> format_top_names(const SegmentRows& rows) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < rows.size() && i < 5; ++i)
    names.push_back(base::markdown_code_span(rows.label(i)));
  return names;
}

// The measure an alert rule names: "records", "segments", the top-5 share names, the blank share
// names; NaN for any other name.
double alert_metric_value(std::string_view metric, double top5_share, double blank_share, uint64_t segments,
                          uint64_t records) {
  if (metric == "records") return static_cast<double>(records);
  if (metric == "segments") return static_cast<double>(segments);
  if (metric == "top5_share" || metric == "top5_record_share" || metric == "top5_record_share_pct") {
    return top5_share;
  }
  if (metric == "blank_share" || metric == "blank_share_pct") return blank_share;
  return std::nan("");
}

}  // namespace

bool alert_triggered(std::string_view op, double actual, double threshold) {
  if (std::isnan(actual)) return false;
  if (op == ">") return actual > threshold;
  if (op == "<") return actual < threshold;
  if (op == ">=") return actual >= threshold;
  if (op == "<=") return actual <= threshold;
  if (op == "=") return std::abs(actual - threshold) < 1e-9;
  if (op == "!=") return std::abs(actual - threshold) >= 1e-9;
  return false;
}

namespace {

struct InsightCandidate {
  std::string_view label;  // into the rows
  bool blank = false;
  uint64_t count = 0;
  double record_share_pct = 0;
  double metric_share_pct = 0;  // 0 unless the aggregation is a sum
  // sum: the sum over the count (0 without records); mean, median: the value; none where the
  // segment has no figure (a mean or a median of no value), which makes it no opportunity.
  std::optional<double> value_per_record;
};

std::vector<InsightCandidate> insight_candidates(const SegmentRows& rows, const ValueLayout& layout,
                                                 uint64_t total_records,
                                                 std::optional<std::size_t> primary_key,
                                                 options::MetricAggregation agg, double total_primary) {
  std::vector<InsightCandidate> out;
  out.reserve(rows.size());
  const bool sum = aggregate_rule(agg).is_sum;
  for (const SegmentRow& row : rows) {
    InsightCandidate c;
    c.label = row.label;
    c.blank = row.blank;
    c.count = row.count;
    c.record_share_pct = group_share_pct(row.count, total_records);
    const std::optional<double> primary_value = row_figure(row, layout, primary_key, agg);
    if (sum && std::abs(total_primary) > 1e-12) {
      c.metric_share_pct = primary_value.value_or(0.0) / total_primary * 100.0;
    }
    // A mean or a median is already a value per record; only a sum is divided by the count.
    if (!sum) {
      c.value_per_record = primary_value;
    } else if (row.count != 0) {
      c.value_per_record = primary_value.value_or(0.0) / static_cast<double>(row.count);
    } else {
      c.value_per_record = 0.0;
    }
    out.push_back(c);
  }
  return out;
}

// Record share descending.
void sort_risk_candidates(std::vector<InsightCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const InsightCandidate& a, const InsightCandidate& b) {
                     return descending_nan_last(a.record_share_pct, b.record_share_pct);
                   });
}

// Value per record descending, NaN after every number, candidates without one after all.
void sort_opportunity_candidates(std::vector<InsightCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const InsightCandidate& a, const InsightCandidate& b) {
                     if (!a.value_per_record || !b.value_per_record)
                       return a.value_per_record.has_value() > b.value_per_record.has_value();
                     return descending_nan_last(*a.value_per_record, *b.value_per_record);
                   });
}

void build_insights(AnalysisResult& r) {
  const std::size_t n = r.settings.top_insights;
  if (n == 0) return;
  const bool sum = aggregate_rule(r.settings.agg).is_sum;
  std::vector<InsightCandidate> candidates =
      insight_candidates(r.rows, r.layout, r.records, r.primary_key(), r.settings.agg, r.total_primary);

  sort_risk_candidates(candidates);
  for (std::size_t i = 0; i < candidates.size() && i < n; ++i) {
    const InsightCandidate& c = candidates[i];
    if (r.primary_metric && sum) {
      r.risks.push_back(base::fmt("{} concentration: {} ({}% of total records), {}% of total {}.",
                                  base::markdown_code_span(c.label), records_text(c.count),
                                  fixed(c.record_share_pct, 1), fixed(c.metric_share_pct, 1),
                                  base::markdown_text(*r.primary_metric)));
    } else {
      r.risks.push_back(base::fmt("{} concentration: {} ({}% of total records).",
                                  base::markdown_code_span(c.label), records_text(c.count),
                                  fixed(c.record_share_pct, 1)));
    }
  }

  if (!r.primary_metric) {
    if (r.top5_share < 40.0) {
      r.opportunities.push_back(base::fmt(
          "Low concentration tail opportunity: top 5 segments are {}% of records.", fixed(r.top5_share, 1)));
    }
    if (!r.top5_names.empty()) {
      const std::span<const std::string> names(r.top5_names);
      const std::span<const std::string> first = names.first(std::min({n, std::size_t{5}, names.size()}));
      r.opportunities.push_back(base::fmt("Prioritize the top segments first: {}.", base::join(first, ", ")));
    }
    return;
  }

  sort_opportunity_candidates(candidates);
  for (const InsightCandidate& c : candidates) {
    if (r.opportunities.size() >= n) break;
    if (c.blank || c.count < r.settings.opportunity_min_records || !c.value_per_record) continue;
    r.opportunities.push_back(base::fmt(
        "{} has high {} per record ({}) across {}.", base::markdown_code_span(c.label),
        base::markdown_text(*r.primary_metric), amount(*c.value_per_record), records_text(c.count)));
  }
}

void summarize_period(AnalysisResult& r) {
  if (!r.period) return;
  PeriodResult& p = *r.period;
  p.metric_deltas = period_metric_deltas(p.entries);
  p.share_deltas = period_share_deltas(p.entries, p.totals.previous_records, p.totals.current_records);
  sort_period_metric_deltas(p.metric_deltas);
  sort_period_share_deltas(p.share_deltas);
  std::tie(p.previous_top5_pct, p.current_top5_pct) =
      period_top5_concentration(p.entries, p.totals.previous_records, p.totals.current_records);
  std::tie(p.previous_segments, p.current_segments) = count_window_segments(p.entries);
}

// The threshold alerts, then the alert rules with their results.
void add_alerts(AnalysisResult& r) {
  const AnalysisSettings& s = r.settings;
  // 4. Threshold alerts (a NaN threshold never triggers: the comparison is false).
  if (s.alert_top5_share && r.top5_share >= *s.alert_top5_share) {
    r.alerts.push_back(
        base::fmt("High concentration: top 5 segments account for {}% of records (threshold {}%).",
                  fixed(r.top5_share, 1), fixed(*s.alert_top5_share, 1)));
  }
  if (s.alert_blank_share && r.blank_share >= *s.alert_blank_share) {
    r.alerts.push_back(
        base::fmt("High blank-segment share: {}% of records are grouped as (blank) (threshold {}%).",
                  fixed(r.blank_share, 1), fixed(*s.alert_blank_share, 1)));
  }

  // 5. Alert rules, parsed only now: a bad rule is reported after the data pass.
  for (const std::string& text : s.alert_rule) {
    AlertRule rule = parse_alert_rule(text);
    double actual = alert_metric_value(rule.metric, r.top5_share, r.blank_share, r.rows.size(), r.records);
    bool triggered = alert_triggered(rule.op, actual, rule.threshold);
    std::string trimmed(base::trim(text));
    if (triggered) {
      r.alerts.push_back(
          base::fmt("Rule triggered: {} (actual={})", base::markdown_text(trimmed), fixed(actual, 3)));
    }
    r.rule_results.push_back(AlertRuleResult{.rule = std::move(trimmed),
                                             .metric = rule.metric,
                                             .op = rule.op,
                                             .threshold = rule.threshold,
                                             .actual = actual,
                                             .triggered = triggered});
  }
}

}  // namespace

void rank_rows(AnalysisResult& r) {
  if (r.rank_metric) {
    sort_rows_by_rank_metric(r.rows, r.layout.key_index(*r.rank_metric));
  } else {
    sort_rows_by_count(r.rows);
  }
}

void rank_and_summarize(AnalysisResult& r) {
  rank_rows(r);
  summarize_ranked(r);
}

void summarize_ranked(AnalysisResult& r) {
  // 2. Concentration.
  r.top5_count = 0;
  for (std::size_t i = 0; i < r.rows.size() && i < 5; ++i) r.top5_count += r.rows.count(i);
  r.top5_share = top5_share_pct(static_cast<double>(r.top5_count), r.records);
  r.blank_share = group_share_pct(r.blank_records, r.records);
  r.top5_names = format_top_names(r.rows);
  r.top5_primary_sum = r.primary_metric ? sum_top_rows_metric(r.rows, 5, r.primary_key()) : 0.0;

  // 3. Largest segment.
  std::tie(r.largest, r.largest_tied) = largest_nonblank_segment(r.rows);

  // 4 and 5. Alerts.
  add_alerts(r);

  // 6. Insights.
  build_insights(r);

  // 7. Period lists and figures.
  summarize_period(r);

  r.top_words = top_word_counts(r.word_counts);
}

}  // namespace tallowmere::analysis
