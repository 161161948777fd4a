#include "factor_core/correlation.h"

#include <algorithm>
#include <vector>

#include "base/check.h"
#include "base/threads.h"

namespace tallowmere::factor_core {
namespace {

// Tickers per panel: the kernel keeps a 4 x 4 block of C in registers.
constexpr size_t kPanel = 4;
// Panels per side of a tile of C that one thread fills: 64 x 64 entries.
constexpr size_t kTilePanels = 16;
// Dates per pass over a tile: the tile's panels for one block of dates (2 x 32 KiB) and the tile
// itself (32 KiB) stay in the core's cache while every pair of panels is multiplied.
constexpr size_t kDateBlock = 64;

// Z by panels of four tickers: panel p holds, date after date, the values of tickers 4p to
// 4p + 3 (zero past the last ticker), so that the kernel reads each operand as one stream.
class Panels {
 public:
  Panels(const Matrix& z, size_t m, size_t threads)
      : dates_(z.size()), count_((m + kPanel - 1) / kPanel), values_(count_ * dates_ * kPanel) {
    base::for_each_chunk(count_, 16, threads, [&](size_t p0, size_t p1) {
      for (size_t t = 0; t < dates_; ++t) {
        const std::vector<double>& row = z[t];
        TM_CHECK(row.size() >= m);
        for (size_t p = p0; p < p1; ++p) {
          double* out = values_.data() + (p * dates_ + t) * kPanel;
          for (size_t c = 0; c < kPanel; ++c) out[c] = p * kPanel + c < m ? row[p * kPanel + c] : 0.0;
        }
      }
    });
  }

  size_t count() const { return count_; }
  // Panel p from date t on.
  const double* at(size_t p, size_t t) const { return values_.data() + (p * dates_ + t) * kPanel; }

 private:
  size_t dates_;
  size_t count_;
  std::vector<double> values_;
};

// Adds the products of `dates` dates of two panels to the 4 x 4 block at `c` (column-major,
// leading dimension `ld`): c(r, s) += a[t][r] * b[t][s], one date after the other. The fixed-size
// arrays keep the block in registers and work two entries per instruction; each entry still
// computes ((c + p0) + p1) + ..., a product then a sum, in date order.
void add_block(const double* a, const double* b, size_t dates, double* c, size_t ld) {
  using Column = Eigen::Array4d;
  Eigen::Map<Column> s0(c), s1(c + ld), s2(c + 2 * ld), s3(c + 3 * ld);
  Column c0 = s0, c1 = s1, c2 = s2, c3 = s3;
  for (size_t t = 0; t < dates; ++t) {
    const Column x = Eigen::Map<const Column>(a + kPanel * t);
    const double* y = b + kPanel * t;
    c0 += x * y[0];
    c1 += x * y[1];
    c2 += x * y[2];
    c3 += x * y[3];
  }
  s0 = c0;
  s1 = c1;
  s2 = c2;
  s3 = c3;
}

// One tile of C on or above the diagonal: the sums of its panel pairs over every date, kept in
// `sums` between blocks of dates, then divided and written to both triangles of `out`.
void fill_tile(const Panels& z, size_t n, size_t m, size_t row_tile, size_t col_tile,
               std::vector<double>& sums, Eigen::MatrixXd& out) {
  const size_t p0 = row_tile * kTilePanels, p1 = std::min(p0 + kTilePanels, z.count());
  const size_t q0 = col_tile * kTilePanels, q1 = std::min(q0 + kTilePanels, z.count());
  const size_t ld = (p1 - p0) * kPanel;
  sums.assign(ld * (q1 - q0) * kPanel, 0.0);
  for (size_t t = 0; t < n; t += kDateBlock) {
    const size_t dates = std::min(kDateBlock, n - t);
    for (size_t q = q0; q < q1; ++q) {
      for (size_t p = p0; p < std::min(p1, q + 1); ++p) {
        add_block(z.at(p, t), z.at(q, t), dates, sums.data() + (q - q0) * kPanel * ld + (p - p0) * kPanel,
                  ld);
      }
    }
  }
  const double scale = static_cast<double>(n - 1);
  for (size_t j = q0 * kPanel; j < std::min(q1 * kPanel, m); ++j) {
    for (size_t i = p0 * kPanel; i < std::min(p1 * kPanel, j + 1); ++i) {
      const double v = sums[(j - q0 * kPanel) * ld + (i - p0 * kPanel)] / scale;
      out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v;
      out(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = v;
    }
  }
}

}  // namespace

Eigen::MatrixXd correlation_matrix(const Matrix& z, size_t m, size_t threads) {
  const size_t n = z.size();
  TM_CHECK(n >= 2 && threads >= 1);
  const Panels panels(z, m, threads);
  const size_t side = (panels.count() + kTilePanels - 1) / kTilePanels;
  // The tiles on and above the diagonal, row of tiles after row of tiles.
  std::vector<std::pair<size_t, size_t>> tiles;
  for (size_t r = 0; r < side; ++r) {
    for (size_t c = r; c < side; ++c) tiles.emplace_back(r, c);
  }
  Eigen::MatrixXd out(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
  base::for_each_chunk(tiles.size(), 1, threads, [&](size_t k, size_t) {
    std::vector<double> sums;
    fill_tile(panels, n, m, tiles[k].first, tiles[k].second, sums, out);
  });
  return out;
}

}  // namespace tallowmere::factor_core
