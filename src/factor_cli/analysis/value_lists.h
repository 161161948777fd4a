// Append-only lists of a segment's metric values, kept only when a median or a percentile needs
// every value, and the order statistics those need.
//
// Storage. A list grows in chunks taken from a shared arena (doubling from 4 up to 8192
// elements), so appending never copies what is stored and a large list wastes at most one chunk.
// Most business numbers have a few decimals ("444.35", "12", "0.5"): such a value v is stored as
// a 32-bit integer m with the list's decimal scale d whenever m / 10^d, computed in double
// arithmetic, gives back exactly the bits of v (the division is correctly rounded, as the parse
// was, so this holds for any decimal text of at most d decimals that fits). That halves the
// memory of typical lists; the first value that does not fit (NaN, infinities, negative zero,
// more digits) turns the list into plain doubles.
//
// Order statistics. `select` returns the values found at given positions of the list sorted by
// `sort_values` (ascending, stable, NaN last) without sorting it: one pass counts the values per
// key range, a second collects only the ranges that hold the wanted positions, and those few are
// sorted. Equal values that differ in their bits (negative and positive zero, NaN payloads) keep
// their append order, as the stable sort would.
//
// Callers may rely on: values come back out bit for bit as appended (`copy_to`, `append_to`, in
// append order); a list must not outlive its arena.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "factor_cli/analysis/segment_values.h"

namespace tallowmere::analysis {

class ValueArena {
 public:
  ValueArena() = default;
  ValueArena(const ValueArena&) = delete;
  ValueArena& operator=(const ValueArena&) = delete;
  ~ValueArena();

  // `bytes` of storage aligned for doubles.
  void* allocate(std::size_t bytes);

 private:
  // Blocks double from 64 KiB up to 4 MiB, which the kernel may back with huge pages
  // (huge_pages.h): a list of tens of millions of values then costs a few hundred page faults
  // instead of tens of thousands, while an arena of a few values (one per thread, say) stays small.
  static constexpr std::size_t kFirstBlockBytes = std::size_t{64} << 10;
  static constexpr std::size_t kBlockBytes = std::size_t{4} << 20;
  struct Block {
    void* data;
    std::size_t bytes;
  };
  std::vector<Block> blocks_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

// Working storage of `ValueList::select`, reused across lists.
struct SelectScratch {
  std::vector<uint32_t> counts;
  std::vector<double> values;
  std::vector<int32_t> scaled;
};

class ValueList {
 public:
  void push(double value, ValueArena& arena) {
    if (scaled_ && push_scaled(value)) return;
    push_slow(value, arena);
  }

  uint64_t size() const { return size_; }

  // Writes the values, in append order, to out[0 .. size()).
  void copy_to(double* out) const;

  // Appends the values, in append order, to `out`.
  void append_to(ValueList& out, ValueArena& arena) const;

  // out[i] = the value at position positions[i] (0-based) of the sorted list.
  void select(std::span<const uint64_t> positions, std::span<double> out, SelectScratch& scratch) const;

 private:
  friend class SegmentValueLog;

  struct Chunk {
    void* data;
    uint32_t capacity;
  };

  // The common case inline: a value that fits the current scale, with room in the last chunk.
  bool push_scaled(double value) {
    if (chunks_.empty() || tail_used_ == chunks_.back().capacity) return false;
    int32_t m;
    if (!encode(value, scale_, m)) return false;
    static_cast<int32_t*>(chunks_.back().data)[tail_used_++] = m;
    ++size_;
    if (m < min_scaled_) min_scaled_ = m;
    if (m > max_scaled_) max_scaled_ = m;
    return true;
  }

  // The value as m / 10^scale when that gives back its exact bits (never for NaN, infinities or
  // negative zero).
  static bool encode(double value, int scale, int32_t& m) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    const double p = kPow10[scale];
    if (!(std::abs(value) * p < 2147483647.0)) return false;  // also false for NaN and infinities
    double r = std::nearbyint(value * p);
    // Equal nonzero finite doubles have equal bits; a zero needs its sign checked.
    if (r / p != value || (value == 0 && std::signbit(value))) return false;
    m = static_cast<int32_t>(r);
    return true;
  }
  void push_slow(double value, ValueArena& arena);
  void grow(ValueArena& arena);
  bool rescale(int scale);
  void convert_to_doubles(ValueArena& arena);
  double decode(int32_t m) const;

  template <class Fn>
  void for_each_scaled(Fn&& fn) const;
  template <class Fn>
  void for_each_double(Fn&& fn) const;

  std::vector<Chunk> chunks_;
  uint32_t tail_used_ = 0;
  uint64_t size_ = 0;
  bool scaled_ = true;  // int32 values with `scale_` decimals, else doubles
  int scale_ = 0;
  int32_t min_scaled_ = INT32_MAX;
  int32_t max_scaled_ = INT32_MIN;
  uint64_t min_key_ = UINT64_MAX;  // radix keys of the doubles (see value_radix_key)
  uint64_t max_key_ = 0;
};

// The values of many segments in one list, in record order, each with its segment's number.
// Appending touches only the end of the list, however many segments there are, where a list per
// segment would touch a different place of memory for nearly every value once the segments are
// many. `for_each_segment_sorted` then groups the values by segment (a counting sort: stable, so
// each segment's values stay in append order) and sorts each segment's values.
class SegmentValueLog {
 public:
  // Forced inline: it sits in the per-value loop of the pass, which calls it from several places.
  [[gnu::always_inline]] void push(uint32_t segment, double value, ValueArena& arena) {
    values_.push(value, arena);
    if (segments_used_ == kSegmentChunk) {
      segments_.push_back(static_cast<uint32_t*>(arena.allocate(kSegmentChunk * sizeof(uint32_t))));
      segments_used_ = 0;
    }
    segments_.back()[segments_used_++] = segment;
  }

  // Calls fn(segment, sorted) for every segment s below counts.size() that has values, in
  // ascending order of s, with `sorted` its values in the order of `sort_values` (valid during
  // the call). counts[s] must be the number of values pushed for segment s.
  using SortedSegmentFn = std::function<void(uint32_t segment, std::span<const double> sorted)>;
  void for_each_segment_sorted(std::span<const uint64_t> counts, const SortedSegmentFn& fn) const;

  // Appends the values of each of a few segments, in append order, to its list: those of
  // segments[i] to *outs[i], in one pass over the log.
  void append_segments_to(std::span<const uint32_t> segments, std::span<ValueList* const> outs,
                          ValueArena& arena) const;

  // Every value of every segment, in append order.
  const ValueList& values() const { return values_; }

 private:
  static constexpr uint32_t kSegmentChunk = 1 << 16;
  ValueList values_;
  std::vector<uint32_t*> segments_;  // chunks of kSegmentChunk numbers, in the arena
  uint32_t segments_used_ = kSegmentChunk;
};

// Working storage of `order_statistics`, reused across calls.
struct StatsScratch {
  SelectScratch select;
  std::vector<uint64_t> positions;
  std::vector<double> selected;
};
// Every order statistic of a list (segment_values.h), as `order_stat_sorted` gives them on the
// list sorted by `sort_values`; all 0 for an empty list.
OrderStats order_statistics(const ValueList& list, StatsScratch& scratch);

}  // namespace tallowmere::analysis
