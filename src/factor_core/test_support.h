// Helpers shared by the factor model tests: dates by day number and small price tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/dates.h"
#include "factor_core/records.h"

namespace tallowmere::factor_core::testing {

// The day `offset` days after 2024-01-01.
inline base::Date day(int offset) { return base::Date::from_ymd(2024, 1, 1).value().add_days(offset); }

inline PricePoint price(const std::string& ticker, int offset, double close) {
  return PricePoint{ticker, day(offset), close};
}

// Deterministic pseudo-random numbers in [-1, 1) (a 64-bit LCG), so fixtures need no seed files.
class Lcg {
 public:
  explicit Lcg(uint64_t seed) : state_(seed) {}
  double next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_ >> 11) / 4503599627370496.0 - 1.0;
  }

 private:
  uint64_t state_;
};

// `days` consecutive daily closes for each ticker, random walks with a shared component.
inline std::vector<PricePoint> random_prices(const std::vector<std::string>& tickers, int days,
                                             uint64_t seed = 7) {
  Lcg rng(seed);
  std::vector<PricePoint> out;
  std::vector<double> close(tickers.size(), 100.0);
  for (int d = 0; d < days; ++d) {
    const double market = 0.01 * rng.next();
    for (size_t j = 0; j < tickers.size(); ++j) {
      if (d > 0) close[j] *= 1.0 + market * static_cast<double>(j + 1) / 2.0 + 0.01 * rng.next();
      out.push_back(price(tickers[j], d, close[j]));
    }
  }
  return out;
}

}  // namespace tallowmere::factor_core::testing
