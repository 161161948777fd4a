// Helpers shared by the factor model tests: dates by day number and small price tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/dates.h"
#include "factor_core/records.h"

namespace tallowmere::factor_core::testing {

// The ISO text of the day `offset` days after 2024-01-01.
inline std::string iso_day(int offset) {
  int64_t z = 19723 + offset + 719468;  // 2024-01-01 is day 19723 of the UNIX epoch
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(y), m, d);
  return buf;
}

inline base::Date day(int offset) { return base::parse_ymd(iso_day(offset)); }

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
