/*
 * Stores a segment's metric values compactly and answers order-statistic queries without fully
 * sorting them. Values go into a `ValueList` whose chunks come from a bump `ValueArena`. Each
 * value is kept as an int32 at a shared decimal scale until one will not encode, after which the
 * list is rebuilt as doubles. `select` buckets values by key range and sorts only the buckets that
 * hold wanted positions. `SegmentValueLog` keeps a parallel stream of segment numbers and regroups
 * the values by counting sort. `order_statistics` runs the formulas once to learn their positions,
 * selects those, then runs them on the selected values.
 */
#include "factor_cli/analysis/value_lists.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/check.h"
#include "base/huge_pages.h"
#include "factor_cli/analysis/segment_values.h"

namespace tallowmere::analysis {

namespace {

// The finest decimal scale tried; `kPow10` is indexed by scale, so it has `kMaxScale + 1` entries.
constexpr int kMaxScale = 9;
constexpr double kPow10[kMaxScale + 1] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

constexpr uint32_t kFirstChunk = 4;
constexpr uint32_t kLargestChunk = 8192;

// Lists this short are simply decoded and sorted.
constexpr uint64_t kSortBelow = 1024;

// Maps int32 order onto uint64 order by offsetting from INT32_MIN, e.g. INT32_MIN to 0 and 0 to
// 2^31, so bucket arithmetic on `hi - lo` never goes negative.
uint64_t scaled_key(int32_t m) { return static_cast<uint64_t>(static_cast<int64_t>(m) - INT32_MIN); }

}  // namespace

// Frees every block at once; any list that took chunks from this arena is left dangling.
ValueArena::~ValueArena() {
  for (const Block& b : blocks_) base::release_large(b.data, b.bytes, base::kLargeFrom);
}

void* ValueArena::allocate(std::size_t bytes) {
  // Rounding up to 8 keeps every later pointer aligned for doubles, e.g. 13 bytes become 16.
  bytes = (bytes + 7) / 8 * 8;
  // When the current block lacks room, its remainder is abandoned and a fresh block begins; a
  // request larger than the block schedule gets a block of exactly its own size.
  if (capacity_ - used_ < bytes) {
    const std::size_t next = blocks_.empty() ? kFirstBlockBytes : std::min(capacity_ * 2, kBlockBytes);
    const std::size_t size = std::max(bytes, next);
    void* data = base::allocate_large(size, base::kLargeFrom, alignof(double));
    blocks_.push_back(Block{data, size});
    used_ = 0;
    capacity_ = size;
  }
  void* out = static_cast<char*>(blocks_.back().data) + used_;
  used_ += bytes;
  return out;
}

double ValueList::decode(int32_t m) const { return static_cast<double>(m) / kPow10[scale_]; }

// Chunk capacities run 4, 8, 16, ... up to 8192 elements, so only the last chunk is ever partly
// filled. Every iteration below relies on this.
void ValueList::grow(ValueArena& arena) {
  uint32_t capacity = chunks_.empty() ? kFirstChunk : std::min(chunks_.back().capacity * 2, kLargestChunk);
  std::size_t element = scaled_ ? sizeof(int32_t) : sizeof(double);
  chunks_.push_back(Chunk{arena.allocate(capacity * element), capacity});
  tail_used_ = 0;
}

bool ValueList::rescale(int scale) {
  // Multiplies every stored integer by 10^(scale - scale_), e.g. from scale 0 to scale 2 the value
  // 12 becomes 1200. The bound is checked on min and max first, so on failure nothing has changed.
  const int64_t factor = static_cast<int64_t>(kPow10[scale - scale_]);
  const int64_t largest =
      std::max(std::abs(static_cast<int64_t>(min_scaled_)), std::abs(static_cast<int64_t>(max_scaled_)));
  if (largest * factor >= INT32_MAX) return false;
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    auto* data = static_cast<int32_t*>(chunks_[i].data);
    uint32_t n = i + 1 == chunks_.size() ? tail_used_ : chunks_[i].capacity;
    for (uint32_t j = 0; j < n; ++j) data[j] = static_cast<int32_t>(data[j] * factor);
  }
  min_scaled_ = static_cast<int32_t>(min_scaled_ * factor);
  max_scaled_ = static_cast<int32_t>(max_scaled_ * factor);
  scale_ = scale;
  return true;
}

void ValueList::convert_to_doubles(ValueArena& arena) {
  // Decoding gives back the exact bits that were pushed, so re-pushing them as doubles preserves
  // the list bit for bit and in order.
  std::vector<double> values(size_);
  copy_to(values.data());
  // The integer chunks stay in the arena unused until it is freed.
  chunks_.clear();
  tail_used_ = 0;
  size_ = 0;
  scaled_ = false;
  for (double v : values) push_slow(v, arena);
}

void ValueList::push_slow(double value, ValueArena& arena) {
  if (scaled_) {
    // `push_scaled` also fails on a full chunk, so room is made here before any encoding attempt.
    if (chunks_.empty() || tail_used_ == chunks_.back().capacity) grow(arena);
    int32_t m;
    bool stored = false;
    if (encode(value, scale_, m)) {
      stored = true;
    } else {
      // A value with more decimals: move the whole list to a finer scale if it still fits.
      for (int scale = scale_ + 1; scale <= kMaxScale && !stored; ++scale) {
        if (!encode(value, scale, m)) continue;
        // A failed rescale ends the search, because a finer scale only multiplies by a larger
        // factor. An empty list just adopts the scale, since there is nothing to rescale.
        if (size_ > 0 && !rescale(scale)) break;
        scale_ = scale;
        stored = true;
      }
    }
    if (stored) {
      static_cast<int32_t*>(chunks_.back().data)[tail_used_++] = m;
      ++size_;
      min_scaled_ = std::min(min_scaled_, m);
      max_scaled_ = std::max(max_scaled_, m);
      return;
    }
    // The value cannot be stored at any scale up to 9. The list becomes doubles and then falls
    // through to store this value as a double.
    convert_to_doubles(arena);
  }
  if (chunks_.empty() || tail_used_ == chunks_.back().capacity) grow(arena);
  static_cast<double*>(chunks_.back().data)[tail_used_++] = value;
  ++size_;
  // The double form tracks its range as radix keys, not as values, so `select` can bucket both
  // forms the same way.
  uint64_t key = value_radix_key(value);
  min_key_ = std::min(min_key_, key);
  max_key_ = std::max(max_key_, key);
}

template <class Fn>
void ValueList::for_each_scaled(Fn&& fn) const {
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const auto* data = static_cast<const int32_t*>(chunks_[i].data);
    uint32_t n = i + 1 == chunks_.size() ? tail_used_ : chunks_[i].capacity;
    for (uint32_t j = 0; j < n; ++j) fn(data[j]);
  }
}

template <class Fn>
void ValueList::for_each_double(Fn&& fn) const {
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const auto* data = static_cast<const double*>(chunks_[i].data);
    uint32_t n = i + 1 == chunks_.size() ? tail_used_ : chunks_[i].capacity;
    for (uint32_t j = 0; j < n; ++j) fn(data[j]);
  }
}

void ValueList::copy_to(double* out) const {
  if (scaled_) {
    for_each_scaled([&](int32_t m) { *out++ = decode(m); });
  } else {
    for_each_double([&](double v) { *out++ = v; });
  }
}

void ValueList::append_to(ValueList& out, ValueArena& arena) const {
  if (scaled_) {
    for_each_scaled([&](int32_t m) { out.push(decode(m), arena); });
  } else {
    for_each_double([&](double v) { out.push(v, arena); });
  }
}

void ValueList::select(std::span<const uint64_t> positions, std::span<double> out,
                       SelectScratch& scratch) const {
  TM_CHECK(positions.size() == out.size());
  for (uint64_t p : positions) TM_CHECK(p < size_);

  const uint64_t lo = scaled_ ? scaled_key(min_scaled_) : min_key_;
  const uint64_t hi = scaled_ ? scaled_key(max_scaled_) : max_key_;
  // Below 1024 values, or when every value has one key, a full copy is cheaper than bucketing.
  if (size_ < kSortBelow || lo == hi) {
    // Short lists are sorted; a list whose values all share one key is already in its stable
    // sorted order (append order).
    scratch.values.resize(size_);
    copy_to(scratch.values.data());
    if (lo != hi) sort_values(scratch.values);
    for (std::size_t i = 0; i < positions.size(); ++i) out[i] = scratch.values[positions[i]];
    return;
  }

  // Bucket the keys by range: about four values per bucket, between 2^8 and 2^16 buckets.
  const int bits = std::clamp(static_cast<int>(std::bit_width(size_)) - 2, 8, 16);
  int shift = 0;
  while (((hi - lo) >> shift) >= (uint64_t{1} << bits)) ++shift;
  const std::size_t buckets = static_cast<std::size_t>((hi - lo) >> shift) + 1;
  auto bucket_of_key = [&](uint64_t key) { return static_cast<std::size_t>((key - lo) >> shift); };

  std::vector<uint32_t>& counts = scratch.counts;
  counts.assign(buckets, 0);
  if (scaled_) {
    for_each_scaled([&](int32_t m) { ++counts[bucket_of_key(scaled_key(m))]; });
  } else {
    for_each_double([&](double v) { ++counts[bucket_of_key(value_radix_key(v))]; });
  }

  // The bucket and the rank within it of each wanted position.
  struct Want {
    std::size_t bucket;
    uint64_t rank;
  };
  std::vector<Want> wants;
  std::vector<std::size_t> needed;  // distinct buckets, ascending
  for (uint64_t p : positions) {
    uint64_t before = 0;
    std::size_t b = 0;
    while (before + counts[b] <= p) before += counts[b++];
    wants.push_back(Want{b, p - before});
    if (std::find(needed.begin(), needed.end(), b) == needed.end()) needed.push_back(b);
  }

  // Collect the needed buckets' values in append order, then sort each: the stable order within
  // a bucket is the stable order of the whole list restricted to it.
  std::vector<std::vector<double>> candidates(needed.size());
  // A linear search, which is cheap because only a handful of positions are ever asked for.
  auto slot_of = [&](std::size_t b) -> int {
    for (std::size_t i = 0; i < needed.size(); ++i) {
      if (needed[i] == b) return static_cast<int>(i);
    }
    return -1;
  };
  if (scaled_) {
    std::vector<std::vector<int32_t>> ints(needed.size());
    for_each_scaled([&](int32_t m) {
      int at = slot_of(bucket_of_key(scaled_key(m)));
      if (at >= 0) ints[static_cast<std::size_t>(at)].push_back(m);
    });
    for (std::size_t i = 0; i < needed.size(); ++i) {
      // Equal integers decode to identical doubles, so an unstable sort is exact here.
      std::sort(ints[i].begin(), ints[i].end());
      candidates[i].reserve(ints[i].size());
      for (int32_t m : ints[i]) candidates[i].push_back(decode(m));
    }
  } else {
    for_each_double([&](double v) {
      int at = slot_of(bucket_of_key(value_radix_key(v)));
      if (at >= 0) candidates[static_cast<std::size_t>(at)].push_back(v);
    });
    // The candidates were gathered in append order, so the stable `sort_values` keeps equal-key
    // values such as ±0 in append order.
    for (auto& c : candidates) sort_values(c);
  }
  for (std::size_t i = 0; i < positions.size(); ++i) {
    out[i] = candidates[static_cast<std::size_t>(slot_of(wants[i].bucket))][wants[i].rank];
  }
}

void SegmentValueLog::for_each_segment_sorted(std::span<const uint64_t> counts,
                                              const SortedSegmentFn& fn) const {
  // A counting sort by segment: each value goes to the next free place of its segment's range.
  const std::size_t segments = counts.size();
  // Prefix sums of the counts give each segment its start, e.g. counts {2, 0, 3} give starts {0,
  // 2, 2}. The check in `place` catches counts that are too small for the values actually pushed.
  base::LargeVector<uint64_t> next(segments);
  uint64_t total = 0;
  for (std::size_t s = 0; s < segments; ++s) {
    next[s] = total;
    total += counts[s];
  }
  TM_CHECK(total == values_.size());
  uint64_t i = 0;
  auto place = [&] {
    // Segment numbers sit in chunks of kSegmentChunk, matched one to one with the values in append
    // order; `place` must be called exactly once per value.
    const uint32_t s = segments_[i / kSegmentChunk][i % kSegmentChunk];
    ++i;
    TM_CHECK(s < segments && next[s] < total);
    return next[s]++;
  };

  std::vector<double> sorted;
  if (values_.scaled_) {
    // Scaled integers keep the list at half the size; equal integers decode to identical
    // doubles, so sorting them sorts the values exactly.
    base::LargeVector<int32_t> grouped(total);
    values_.for_each_scaled([&](int32_t m) { grouped[place()] = m; });
    uint64_t begin = 0;
    for (std::size_t s = 0; s < segments; ++s) {
      if (counts[s] == 0) continue;
      const auto first = grouped.begin() + static_cast<std::ptrdiff_t>(begin);
      const auto last = first + static_cast<std::ptrdiff_t>(counts[s]);
      std::sort(first, last);
      sorted.clear();
      for (auto it = first; it != last; ++it) sorted.push_back(values_.decode(*it));
      // Here `sorted` holds decoded copies and is reused across segments. In the double branch, fn
      // instead sees the sorted range of `grouped` in place.
      fn(static_cast<uint32_t>(s), sorted);
      begin += counts[s];
    }
  } else {
    base::LargeVector<double> grouped(total);
    values_.for_each_double([&](double v) { grouped[place()] = v; });
    uint64_t begin = 0;
    for (std::size_t s = 0; s < segments; ++s) {
      if (counts[s] == 0) continue;
      std::span<double> values(grouped.data() + begin, counts[s]);
      sort_values(values, sorted);
      fn(static_cast<uint32_t>(s), values);
      begin += counts[s];
    }
  }
}

void SegmentValueLog::append_segments_to(std::span<const uint32_t> segments, std::span<ValueList* const> outs,
                                         ValueArena& arena) const {
  TM_CHECK(segments.size() == outs.size());
  // The list a value goes to, by its segment; nothing for the other segments' values, which are
  // then not decoded at all.
  uint64_t i = 0;
  auto target = [&]() -> ValueList* {
    const uint32_t s = segments_[i / kSegmentChunk][i % kSegmentChunk];
    // `i` advances for every value, including values whose segment is not wanted, to keep the
    // segment stream aligned with the values.
    ++i;
    for (std::size_t k = 0; k < segments.size(); ++k) {
      if (segments[k] == s) return outs[k];
    }
    return nullptr;
  };
  if (values_.scaled_) {
    values_.for_each_scaled([&](int32_t m) {
      if (ValueList* out = target()) out->push(values_.decode(m), arena);
    });
  } else {
    values_.for_each_double([&](double v) {
      if (ValueList* out = target()) out->push(v, arena);
    });
  }
}

// The formulas run twice: first to learn which positions of the sorted list they read, then on the
// values selected at those positions.
OrderStats order_statistics(const ValueList& list, StatsScratch& scratch) {
  const std::size_t n = list.size();
  if (n == 0) return OrderStats{};
  std::vector<uint64_t>& positions = scratch.positions;
  positions.clear();
  // The first run only records positions; the 0.0 it returns is never used.
  auto want = [&](std::size_t k) {
    positions.push_back(k);
    return 0.0;
  };
  for (std::size_t stat = 0; stat < kOrderStats; ++stat) order_stat_at(stat, n, want);
  std::sort(positions.begin(), positions.end());
  // Sorting and deduplicating the positions lets `select` fetch each one once and lets `at`
  // binary-search them.
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  scratch.selected.resize(positions.size());
  list.select(positions, scratch.selected, scratch.select);
  auto at = [&](std::size_t k) {
    // `at` assumes that k was recorded during the first run, so lower_bound lands on it exactly.
    auto it = std::lower_bound(positions.begin(), positions.end(), k);
    return scratch.selected[static_cast<std::size_t>(it - positions.begin())];
  };
  OrderStats stats;
  for (std::size_t stat = 0; stat < kOrderStats; ++stat) stats.at[stat] = order_stat_at(stat, n, at);
  return stats;
}

}  // namespace tallowmere::analysis
