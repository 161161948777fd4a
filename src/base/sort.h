// Stable sorting by floating-point keys that stays a strict weak order when a key is NaN.
//
// The rule: numeric keys are ordered by value (ascending or descending, as asked), with -0.0 and
// 0.0 equal; every NaN key sorts AFTER every numeric key, in both directions, and NaN keys are
// equal to each other, so records with NaN keys stay together at the end in their input order.
// Plain `<` on doubles is not a strict weak order once NaN appears (std::sort may then crash or
// scramble the numeric keys); these comparisons are.
//
// Callers may rely on:
//   - `compare_float_keys` is a total preorder usable as one link of a comparator chain:
//       if (auto c = compare_float_keys(a.score, b.score, SortOrder::Descending); c != 0) return c < 0;
//       return a.name < b.name;  // tie-break
//   - `stable_sort_by_float_key` keeps the input order of records with equal keys;
//   - `positive_largest_first` reads such an ascending list from its top without reversing the
//     order of records with equal keys.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace tallowmere::base {

enum class SortOrder { Ascending, Descending };

// Negative when `a` sorts before `b`, zero when they are equal under the rule above.
inline std::weak_ordering compare_float_keys(double a, double b, SortOrder order) {
  bool a_nan = std::isnan(a), b_nan = std::isnan(b);
  if (a_nan || b_nan) {
    if (a_nan && b_nan) return std::weak_ordering::equivalent;
    return a_nan ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  if (a == b) return std::weak_ordering::equivalent;
  bool before = order == SortOrder::Ascending ? a < b : a > b;
  return before ? std::weak_ordering::less : std::weak_ordering::greater;
}

// True when `a` sorts strictly before `b`.
inline bool float_key_before(double a, double b, SortOrder order) {
  return compare_float_keys(a, b, order) < 0;
}

// A key's place in the descending order above as an unsigned number: a before b under
// compare_float_keys(a, b, Descending) exactly when descending_float_rank(a) <
// descending_float_rank(b), and equal keys get equal numbers (-0.0 that of 0.0, every NaN
// UINT64_MAX, which no number gets). For sorts that compare keys many times: integers compare at
// once, without the NaN checks.
inline uint64_t descending_float_rank(double key) {
  if (std::isnan(key)) return UINT64_MAX;
  const uint64_t bits = std::bit_cast<uint64_t>(key == 0 ? 0.0 : key);
  // Ascending order of the bits: a negative number's bits all flipped, a positive one's sign set.
  const uint64_t ascending = (bits >> 63) != 0 ? ~bits : bits | uint64_t{1} << 63;
  return ~ascending;
}

// Stable sort of [first, last) by key(record), a double.
template <typename RandomIt, typename KeyFn>
void stable_sort_by_float_key(RandomIt first, RandomIt last, KeyFn key, SortOrder order) {
  std::stable_sort(first, last, [&](const auto& x, const auto& y) {
    return float_key_before(static_cast<double>(key(x)), static_cast<double>(key(y)), order);
  });
}

template <typename Range, typename KeyFn>
void stable_sort_by_float_key(Range& range, KeyFn key, SortOrder order) {
  stable_sort_by_float_key(std::begin(range), std::end(range), std::move(key), order);
}

// The positions of the records of `ascending` (sorted ascending by key(record), NaN keys last)
// whose key is above 0, the largest key first, at most `limit`; records of equal keys keep their
// order in `ascending`. A list whose equal keys are in byte order of their labels gives its
// largest rises with ties in that order too, as its falls read from the bottom do.
template <typename Range, typename KeyFn>
std::vector<std::size_t> positive_largest_first(const Range& ascending, KeyFn key, std::size_t limit) {
  std::vector<std::size_t> out;
  std::size_t end = std::size(ascending);
  while (end > 0 && std::isnan(static_cast<double>(key(ascending[end - 1])))) --end;
  // Each run of equal keys, from the top: its records in their order.
  while (end > 0 && out.size() < limit) {
    const double top = static_cast<double>(key(ascending[end - 1]));
    if (!(top > 0)) break;
    std::size_t first = end - 1;
    while (first > 0 && static_cast<double>(key(ascending[first - 1])) == top) --first;
    for (std::size_t i = first; i < end && out.size() < limit; ++i) out.push_back(i);
    end = first;
  }
  return out;
}

}  // namespace tallowmere::base
