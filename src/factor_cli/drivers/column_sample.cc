/*
 * Computes Pearson's r over paired lists by feeding PearsonPairs both passes, so it matches a
 * streamed PearsonPairs result.
 */
#include "factor_cli/drivers/column_sample.h"

#include <algorithm>

namespace tallowmere::drivers {

double pearson_correlation(std::span<const double> xs, std::span<const double> ys) {
  const size_t n = std::min(xs.size(), ys.size());
  if (n == 0) return 0.0;
  PearsonPairs pairs;
  for (size_t i = 0; i < n; ++i) pairs.first(xs[i], ys[i]);
  // The means must be set from the first pass's sums before the second pass accumulates centred
  // products.
  pairs.centre();
  for (size_t i = 0; i < n; ++i) pairs.second(xs[i], ys[i]);
  return pairs.r();
}

}  // namespace tallowmere::drivers
