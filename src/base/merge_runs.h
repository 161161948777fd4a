// `merge_runs`: the merge of several sorted runs into one order, on several threads.
//
// The analysis splits its segments among lanes by label hash; each lane sorts its own segments
// on its own thread, and the lanes' runs are then merged into one order (by label, by rank). With
// millions of segments the merge itself must not run on one core while the others wait, so the
// positions of the merged order are cut into ranges and each range is merged on a thread of its
// own.
//
// How the ranges are cut: at `4 * threads` elements spread evenly over the longest run (the
// pivots); in every run, a range starts at the first element not before its pivot
// (std::lower_bound). An element then lies in the same range in every run, so the ranges can be
// merged apart, and a range's first position is the number of elements before it in all the
// runs. Nothing assumes the runs to be alike: runs of very different lengths only make the
// ranges uneven, never wrong. Below `parallel_from` elements in all, the whole merge is one range
// on the calling thread (cutting costs more than it saves).
//
// Callers may rely on: `emit(run, element, position)` is called once for every element of every
// run, `position` being its place in the merged order (0 .. total - 1); calls for different
// ranges run on different threads at the same time, so `emit` may write only what belongs to its
// position or its element; calls within a range come in position order. `before` must be a strict
// order under which no two elements of all the runs are equal (ties would have no place of their
// own), and every run must be sorted by it.
//
// Failures: an exception from `before` while the ranges are cut (on the calling thread) comes out
// before any `emit`. One thrown by `before` or `emit` while the ranges are merged ends that range
// where it was thrown; the other threads finish the ranges they hold and go on taking the rest,
// and once every thread has stopped, `merge_runs` rethrows the first exception thrown (the first
// in time, not in position). Which positions were emitted is then not fixed: treat everything
// `emit` wrote as unfinished. A failed allocation of the cut tables throws std::bad_alloc before
// any `emit`.
//
// Example: two sorted runs merged into one array, on up to four threads.
//   std::vector<int> a = {1, 4, 9}, b = {2, 3, 10};
//   std::vector<int> merged(a.size() + b.size());
//   merge_runs<int>({std::span<const int>(a), std::span<const int>(b)}, 4, std::less<int>(),
//                   [&](std::size_t run, int x, std::size_t position) { merged[position] = x; });
//   // merged is {1, 2, 3, 4, 9, 10}; `run` tells which run x came from (0 for a, 1 for b).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <span>
#include <vector>

#include "base/threads.h"

namespace tallowmere::base {

inline constexpr std::size_t kParallelMergeFrom = std::size_t{1} << 16;

// A hint that takes no element: for merges whose elements need nothing fetched ahead.
struct NoPrefetch {
  template <class T>
  void operator()(const T&) const {}
};

// `prefetch(element)` is called for an element a few places ahead of the next one in its run, for
// elements whose comparison reads memory elsewhere (a label, say): a hint only, whose effects
// `emit` and the order never see.
template <class T, class Before, class Emit, class Prefetch = NoPrefetch>
void merge_runs(const std::vector<std::span<const T>>& runs, std::size_t threads, Before before, Emit emit,
                std::size_t parallel_from = kParallelMergeFrom, Prefetch prefetch = Prefetch()) {
  std::size_t total = 0;
  std::size_t longest = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    total += runs[k].size();
    if (runs[k].size() > runs[longest].size()) longest = k;
  }
  if (total == 0) return;
  const std::size_t parts = total < parallel_from ? 1 : 4 * std::max<std::size_t>(threads, 1);
  // cuts[p][k]: where range p starts in run k; starts[p]: its first position.
  std::vector<std::vector<std::size_t>> cuts(parts + 1, std::vector<std::size_t>(runs.size(), 0));
  for (std::size_t k = 0; k < runs.size(); ++k) cuts[parts][k] = runs[k].size();
  for (std::size_t p = 1; p < parts; ++p) {
    const T& pivot = runs[longest][p * runs[longest].size() / parts];
    for (std::size_t k = 0; k < runs.size(); ++k)
      cuts[p][k] = static_cast<std::size_t>(std::lower_bound(runs[k].begin(), runs[k].end(), pivot, before) -
                                            runs[k].begin());
  }
  std::vector<std::size_t> starts(parts + 1, 0);
  for (std::size_t p = 0; p <= parts; ++p)
    for (std::size_t k = 0; k < runs.size(); ++k) starts[p] += cuts[p][k];
  for_each_chunk(parts, 1, threads, [&](std::size_t p, std::size_t) {
    // A tournament over the runs' next elements (a loser tree): each inner node keeps the run
    // that lost the match there, loser[0] the winner, so that the next element costs one match per
    // level (log2 of the runs) rather than one per run. A run past its range, or a leaf beyond
    // the last run, loses every match.
    constexpr std::size_t kFetchAhead = 8;
    std::vector<std::size_t> at = cuts[p];
    const std::vector<std::size_t>& end = cuts[p + 1];
    const std::size_t k = runs.size();
    const auto first_of = [&](std::size_t a, std::size_t b) {
      if (a >= k || at[a] == end[a]) return false;
      if (b >= k || at[b] == end[b]) return true;
      return before(runs[a][at[a]], runs[b][at[b]]);
    };
    const std::size_t leaves = std::bit_ceil(k);
    std::vector<std::size_t> winner(2 * leaves);
    std::vector<std::size_t> loser(leaves);
    for (std::size_t i = 0; i < leaves; ++i) winner[leaves + i] = i;
    for (std::size_t node = leaves - 1; node >= 1; --node) {
      const std::size_t a = winner[2 * node];
      const std::size_t b = winner[2 * node + 1];
      const bool b_first = first_of(b, a);
      winner[node] = b_first ? b : a;
      loser[node] = b_first ? a : b;
    }
    loser[0] = winner[1];
    for (std::size_t run = 0; run < k; ++run) {
      for (std::size_t i = at[run]; i < std::min(end[run], at[run] + kFetchAhead); ++i)
        prefetch(runs[run][i]);
    }
    for (std::size_t position = starts[p]; position < starts[p + 1]; ++position) {
      std::size_t best = loser[0];
      emit(best, runs[best][at[best]], position);
      ++at[best];
      if (at[best] + kFetchAhead < end[best]) prefetch(runs[best][at[best] + kFetchAhead]);
      for (std::size_t node = (best + leaves) / 2; node >= 1; node /= 2) {
        if (first_of(loser[node], best)) std::swap(loser[node], best);
      }
      loser[0] = best;
    }
  });
}

}  // namespace tallowmere::base
