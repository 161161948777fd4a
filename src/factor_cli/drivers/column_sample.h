// How the driver commands judge a column: on a sample of its first rows, with enough values
// there, whether it holds numbers, and how it moves with another column (Pearson's r).
//
// A command reads the first `kHeadRecords` records of a file before the rest and plans each
// column from them; every test of a column below looks at no more than its first `kSampleRows`
// rows (records of a file, rows of the combined table, or pairs of a residual search), so that
// the head holds all a test needs and a large file is judged as quickly as a small one.
//
// Callers may rely on: nothing here fails; `pearson_correlation` and `PearsonPairs` evaluate the
// same formula in the same order, so they give the same bits for the same pairs.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace tallowmere::drivers {

// The rows a column is judged on: the first 5000.
inline constexpr size_t kSampleRows = 5000;
// The records a command reads before the rest of its file; they hold every sample.
inline constexpr size_t kHeadRecords = kSampleRows;
// The values a judgement needs among the sampled rows: 20 non-empty cells (or, for a candidate
// term of an identity, 20 numbers).
inline constexpr size_t kMinSampleValues = 20;
// The pairs a correlation is taken over: at least 20.
inline constexpr size_t kMinCorrelationPairs = 20;
// The share of a column's non-empty sampled cells that read as numbers for the column to hold
// numbers (a measure, not a grouping dimension).
inline constexpr double kNumbersShare = 0.8;

// Whether a column whose sample has `non_empty` non-empty cells, `numbers` of them read as
// numbers, holds numbers: at least kMinSampleValues cells, and kNumbersShare of them numbers.
inline bool mostly_numbers(size_t non_empty, size_t numbers) {
  return non_empty >= kMinSampleValues &&
         static_cast<double>(numbers) / static_cast<double>(non_empty) >= kNumbersShare;
}

// Pearson's r of pairs taken twice in the same order, so that a long run of them need not be
// kept: `first(x, y)` for each pair, `centre()`, then `second(x, y)` for each again, then `r()`.
// The means come from the sums of the first pass, the centred sums of products from the second;
// r is 0 when sqrt(Sxx * Syy) <= 1e-12 (a side without variance).
class PearsonPairs {
 public:
  void first(double x, double y) {
    ++n_;
    sum_x_ += x;
    sum_y_ += y;
  }
  size_t count() const { return n_; }
  void centre() {
    const double n = static_cast<double>(n_);
    mean_x_ = sum_x_ / n;
    mean_y_ = sum_y_ / n;
  }
  void second(double x, double y) {
    const double dx = x - mean_x_;
    const double dy = y - mean_y_;
    sxy_ += dx * dy;
    sxx_ += dx * dx;
    syy_ += dy * dy;
  }
  double r() const {
    const double d = std::sqrt(sxx_ * syy_);
    return d <= 1e-12 ? 0.0 : sxy_ / d;
  }

 private:
  size_t n_ = 0;
  double sum_x_ = 0.0, sum_y_ = 0.0;
  double mean_x_ = 0.0, mean_y_ = 0.0;
  double sxy_ = 0.0, sxx_ = 0.0, syy_ = 0.0;
};

// Pearson's r over the first min(|xs|, |ys|) pairs (`PearsonPairs`); 0 without a pair.
double pearson_correlation(std::span<const double> xs, std::span<const double> ys);

}  // namespace tallowmere::drivers
