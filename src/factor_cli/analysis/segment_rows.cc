/*
 * Builds the key layout that every segment row shares, and stores the rows in flat arrays.
 * ValueLayout's constructor sorts and dedupes the metric list into slots. It numbers each slot's
 * aggregate key and then its percentile keys, and takes the report member names from
 * metric_json_keys; value_columns and column_keys then map the metric list, repeats kept, onto
 * those keys. SegmentRows holds per-row counts, values, presence flags, blank flags and label
 * views. Rows are filled by push_back, or by resize followed by set, and reorder permutes them.
 */
#include "factor_cli/analysis/segment_rows.h"

#include <algorithm>
#include <set>

#include "base/check.h"
#include "factor_cli/analysis/segment_values.h"

namespace tallowmere::analysis {

ValueLayout::ValueLayout(const std::vector<std::string>& metrics,
                         const std::vector<options::Percentile>& percentiles)
    : percentiles_(percentiles) {
  slots_ = metrics;
  // Sorting and then unique leave slots_ distinct and in ascending byte order, which the binary
  // searches in slot_of and key_index need; {"b","a","b"} becomes {"a","b"}.
  std::sort(slots_.begin(), slots_.end());
  slots_.erase(std::unique(slots_.begin(), slots_.end()), slots_.end());

  const std::vector<std::string> names = options::as_str(percentiles);
  const std::vector<std::string> metric_keys = metric_json_keys(slots_, names);
  aggregate_key_.resize(slots_.size());
  percentile_keys_.resize(slots_.size());
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    // Keys go slot by slot with a stride of one plus the percentile count: with two percentiles,
    // slot 0 takes keys 0, 1, 2 and slot 1 takes 3, 4, 5, which is_aggregate_key relies on.
    aggregate_key_[s] = keys_.size();
    keys_.push_back(slots_[s]);
    json_keys_.push_back(metric_keys[s]);
    for (const std::string& p : names) {
      percentile_keys_[s].push_back(keys_.size());
      keys_.push_back(slots_[s] + "_" + p);
      // A percentile column keeps its own name as its member; metric_json_keys reserved these
      // names, so no metric member can collide with one.
      json_keys_.push_back(keys_.back());
    }
  }

  // For metrics {b,a,b} and p50 the columns are b, a, b, b_p50, a_p50, b_p50, each mapped through
  // its metric's slot to that slot's keys.
  value_columns_ = metrics;
  for (const std::string& metric : metrics) column_keys_.push_back(aggregate_key_[slot_of(metric)]);
  for (const std::string& metric : metrics) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      value_columns_.push_back(metric + "_" + names[i]);
      column_keys_.push_back(percentile_keys_[slot_of(metric)][i]);
    }
  }
}

std::vector<std::string> ValueLayout::report_columns() const {
  std::vector<std::string> names;
  std::set<std::string_view> seen;
  // The set views strings owned by value_columns_ and keeps only each name's first place.
  for (const std::string& name : value_columns_) {
    if (seen.insert(name).second) names.push_back(name);
  }
  return names;
}

std::vector<std::string> metric_json_keys(const std::vector<std::string>& slots,
                                          const std::vector<std::string>& percentile_names) {
  // The three fixed members and every percentile column name are reserved before any metric claims
  // a member name.
  std::set<std::string, std::less<>> taken = {"group", "count", "count_share_pct"};
  for (const std::string& slot : slots) {
    for (const std::string& p : percentile_names) taken.insert(slot + "_" + p);
  }
  // Metrics whose names are free keep them, all of them before any renamed one looks for a key.
  std::vector<bool> free(slots.size());
  // Whether a name is free is decided against the reserved names alone, and all free names are
  // claimed before any renaming, so a renamed metric never takes a name a free metric keeps.
  for (std::size_t s = 0; s < slots.size(); ++s) free[s] = taken.count(slots[s]) == 0;
  for (std::size_t s = 0; s < slots.size(); ++s) {
    if (free[s]) taken.insert(slots[s]);
  }
  std::vector<std::string> keys(slots.size());
  for (std::size_t s = 0; s < slots.size(); ++s) {
    keys[s] = slots[s];
    if (free[s]) continue;
    // With slots {"count", "value:count"}, "value:count" is free and kept, so "count" becomes
    // "value:count", finds it taken, and ends as "value:value:count".
    do {
      keys[s] = "value:" + keys[s];
    } while (taken.count(keys[s]) != 0);
    taken.insert(keys[s]);
  }
  return keys;
}

std::size_t ValueLayout::slot_of(std::string_view metric) const {
  auto it = std::lower_bound(slots_.begin(), slots_.end(), metric);
  // A name outside the metric list ends the process here instead of yielding another slot.
  TM_CHECK_MSG(it != slots_.end() && *it == metric, "a metric of the list has a slot");
  return static_cast<std::size_t>(it - slots_.begin());
}

std::optional<std::size_t> ValueLayout::key_index(std::string_view name) const {
  // A metric of that name wins over an equal percentile column name; other names fall back to a
  // linear search of keys_, which returns the first match.
  auto slot = std::lower_bound(slots_.begin(), slots_.end(), name);
  if (slot != slots_.end() && *slot == name)
    return aggregate_key_[static_cast<std::size_t>(slot - slots_.begin())];
  auto it = std::find(keys_.begin(), keys_.end(), name);
  if (it == keys_.end()) return std::nullopt;
  return static_cast<std::size_t>(it - keys_.begin());
}

double group_share_pct(uint64_t count, uint64_t records) {
  // No record gives 0 instead of a division by zero; 25 of 200 records gives 12.5.
  if (records == 0) return 0;
  return static_cast<double>(count) / static_cast<double>(records) * 100.0;
}

void SegmentRows::resize(std::size_t rows) {
  // The arrays are left uninitialized; set zeroes each row's values and presence on the thread
  // that fills it.
  counts_.resize_for_overwrite(rows);
  values_.resize_for_overwrite(rows * keys_);
  present_.resize_for_overwrite(rows * keys_);
  blank_.resize_for_overwrite(rows);
  labels_.resize_for_overwrite(rows);
}

void SegmentRows::keep(std::vector<std::unique_ptr<char[]>> storage) {
  for (auto& block : storage) label_blocks_.push_back(std::move(block));
}

void SegmentRows::push_back(std::string_view label, uint64_t count,
                            std::span<const std::optional<double>> values) {
  // There must be exactly one optional value per key.
  TM_CHECK(values.size() == keys_);
  counts_.push_back(count);
  for (const std::optional<double>& v : values) {
    values_.push_back(v.value_or(0.0));
    present_.push_back(v ? 1 : 0);
  }
  blank_.push_back(is_blank_segment(label) ? 1 : 0);
  // Each label gets its own block, one byte longer than the label; the view leaves that byte out,
  // and the block is held in label_blocks_ so the view stays valid.
  std::unique_ptr<char[]>& copy =
      label_blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(label.size() + 1));
  std::copy(label.begin(), label.end(), copy.get());
  labels_.push_back(std::string_view(copy.get(), label.size()));
}

void SegmentRows::reorder(std::span<const uint32_t> order) {
  TM_CHECK(order.size() == size());
  // The rows are built in a fresh table and moved over this one; the label blocks move with them,
  // so the label views remain valid.
  SegmentRows out(keys_);
  out.counts_.resize_for_overwrite(size());
  out.values_.resize_for_overwrite(values_.size());
  out.present_.resize_for_overwrite(present_.size());
  out.blank_.resize_for_overwrite(size());
  out.labels_.resize_for_overwrite(size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t from = order[i];
    out.counts_[i] = counts_[from];
    out.blank_[i] = blank_[from];
    out.labels_[i] = labels_[from];
    // Values and presence flags are copied as whole rows of keys_ entries.
    std::copy_n(values_.begin() + from * keys_, keys_, out.values_.begin() + i * keys_);
    std::copy_n(present_.begin() + from * keys_, keys_, out.present_.begin() + i * keys_);
  }
  out.label_blocks_ = std::move(label_blocks_);
  *this = std::move(out);
}

double sum_top_rows_metric(const SegmentRows& rows, std::size_t n, std::optional<std::size_t> key) {
  // From negative zero, so that rows whose values are all -0.0 keep the sign; without any row
  // there is nothing to sum and the figure is 0, not the -0.00 a report would show.
  if (rows.empty() || n == 0) return 0.0;
  double sum = -0.0;
  // An absent value adds +0.0, which turns a -0.0 sum into +0.0.
  for (std::size_t i = 0; i < rows.size() && i < n; ++i) sum += rows[i].value(key).value_or(0.0);
  return sum;
}

}  // namespace tallowmere::analysis
