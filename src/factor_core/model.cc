#include "factor_core/model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/check.h"
#include "base/error.h"
#include "base/sort.h"
#include "base/threads.h"
#include "factor_core/correlation.h"
#include "factor_core/symmetric_eigen.h"

namespace tallowmere::factor_core {
namespace {

// The distinct tickers in byte order, and the ticker of every price row by its rank there.
struct TickerIndex {
  std::vector<std::string> tickers;
  std::vector<uint32_t> rank_of_row;
};

TickerIndex index_tickers(const std::vector<PricePoint>& prices) {
  std::unordered_map<std::string_view, uint32_t> index;
  std::vector<std::string_view> names;
  TickerIndex out;
  out.rank_of_row.resize(prices.size());
  for (size_t i = 0; i < prices.size(); ++i) {
    auto [it, inserted] = index.try_emplace(prices[i].ticker, static_cast<uint32_t>(names.size()));
    if (inserted) names.push_back(prices[i].ticker);
    out.rank_of_row[i] = it->second;
  }
  if (names.size() < 2) throw base::Error("need at least 2 tickers");

  // std::string_view compares bytes as unsigned char, which is the byte order we promise.
  std::vector<uint32_t> order(names.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
  std::vector<uint32_t> rank(names.size());
  out.tickers.reserve(names.size());
  for (uint32_t r = 0; r < order.size(); ++r) {
    rank[order[r]] = r;
    out.tickers.emplace_back(names[order[r]]);
  }
  for (uint32_t& g : out.rank_of_row) g = rank[g];
  return out;
}

// The return rule, applied to one ticker's records in date order: each neighbouring pair
// (previous, current) gives ln(current / previous) on the current date when the previous close
// is not <= 0 (positive or NaN) and the previous date is strictly earlier. So a date gets at
// most one return, from its first record against the last record of the date before.
class ReturnWalk {
 public:
  // Feeds the next record; returns true with `*value` set when it gives a return.
  bool next(base::Date date, double close, double* value) {
    const bool gives = started_ && !(close_ <= 0.0) && date_ < date;
    if (gives) *value = std::log(close / close_);
    started_ = true;
    date_ = date;
    close_ = close;
    return gives;
  }

 private:
  bool started_ = false;
  base::Date date_;
  double close_ = 0.0;
};

// Returns by candidate date: the first ticker's return dates, on which every other ticker's
// returns are then placed; the shared dates are the rows that every ticker filled. It also
// counts each ticker's returns and keeps the dates the first ticker has no return on, so that a
// run can say how many dates the shared rule leaves out and whose gaps they are.
class ReturnGrid {
 public:
  explicit ReturnGrid(size_t tickers) : tickers_(tickers), returns_(tickers, 0) {}

  // The first ticker's returns, in ascending date order.
  void add_first(base::Date date, double value) {
    dates_.push_back(date);
    rows_.push_back(std::vector<double>(tickers_, 0.0));
    rows_.back()[0] = value;
    filled_.push_back(1);
    ++returns_[0];
  }

  void add(size_t ticker, base::Date date, double value) {
    ++returns_[ticker];
    auto it = std::lower_bound(dates_.begin(), dates_.end(), date);
    if (it == dates_.end() || *it != date) {
      // Empty in a balanced panel; at most the distinct dates of the prices otherwise.
      others_.insert(date.days_since_epoch());
      return;
    }
    const auto row = static_cast<size_t>(it - dates_.begin());
    rows_[row][ticker] = value;
    ++filled_[row];
  }

  // The dates on which any ticker has a return, how many of them every ticker has, and the
  // tickers lacking some (a walk gives a ticker at most one return a date, so what a ticker lacks
  // is the dates less its returns).
  ReturnCoverage coverage(const std::vector<std::string>& tickers) const {
    ReturnCoverage out;
    out.dates = dates_.size() + others_.size();
    out.complete = static_cast<size_t>(std::count(filled_.begin(), filled_.end(), tickers_));
    for (size_t j = 0; j < tickers_; ++j) {
      if (returns_[j] < out.dates) out.lacking.emplace_back(tickers[j], out.dates - returns_[j]);
    }
    return out;
  }

  // Keeps the rows that every ticker filled.
  void keep_shared(std::vector<base::Date>& dates, Matrix& rows) {
    for (size_t r = 0; r < dates_.size(); ++r) {
      if (filled_[r] != tickers_) continue;
      dates.push_back(dates_[r]);
      rows.push_back(std::move(rows_[r]));
    }
  }

 private:
  size_t tickers_;
  std::vector<base::Date> dates_;
  Matrix rows_;
  std::vector<uint32_t> filled_;
  std::vector<size_t> returns_;         // per ticker
  std::unordered_set<int64_t> others_;  // return dates of other tickers outside `dates_`
};

// The common case: every ticker's records stand in ascending date order in the file. Then the
// returns are computed in one pass per ticker group without sorting or copying the records.
// Gives false (and touches nothing) when some ticker's dates go backwards.
bool returns_in_file_order(const std::vector<PricePoint>& prices, const TickerIndex& index,
                           ReturnGrid& grid) {
  const size_t m = index.tickers.size();
  {
    std::vector<base::Date> last(m);
    std::vector<char> seen(m, 0);
    for (size_t i = 0; i < prices.size(); ++i) {
      const uint32_t j = index.rank_of_row[i];
      if (seen[j] && prices[i].date < last[j]) return false;
      seen[j] = 1;
      last[j] = prices[i].date;
    }
  }
  ReturnWalk first;
  double value;
  for (size_t i = 0; i < prices.size(); ++i) {
    if (index.rank_of_row[i] == 0 && first.next(prices[i].date, prices[i].close, &value)) {
      grid.add_first(prices[i].date, value);
    }
  }
  std::vector<ReturnWalk> walks(m);
  for (size_t i = 0; i < prices.size(); ++i) {
    const uint32_t j = index.rank_of_row[i];
    if (j != 0 && walks[j].next(prices[i].date, prices[i].close, &value)) grid.add(j, prices[i].date, value);
  }
  return true;
}

// Any order: each ticker's records are put in date order by a stable sort first (records of
// one date keep their file order).
void returns_after_sorting(const std::vector<PricePoint>& prices, const TickerIndex& index,
                           ReturnGrid& grid) {
  const size_t m = index.tickers.size();
  std::vector<size_t> offsets(m + 1, 0);
  for (uint32_t j : index.rank_of_row) ++offsets[j + 1];
  for (size_t j = 0; j < m; ++j) offsets[j + 1] += offsets[j];
  std::vector<uint32_t> rows(prices.size());
  {
    std::vector<size_t> next(offsets.begin(), offsets.end() - 1);
    for (size_t i = 0; i < prices.size(); ++i) rows[next[index.rank_of_row[i]]++] = static_cast<uint32_t>(i);
  }
  for (size_t j = 0; j < m; ++j) {
    auto begin = rows.begin() + static_cast<std::ptrdiff_t>(offsets[j]);
    auto end = rows.begin() + static_cast<std::ptrdiff_t>(offsets[j + 1]);
    std::stable_sort(begin, end, [&](uint32_t a, uint32_t b) { return prices[a].date < prices[b].date; });
    ReturnWalk walk;
    double value;
    for (auto it = begin; it != end; ++it) {
      const PricePoint& p = prices[*it];
      if (!walk.next(p.date, p.close, &value)) continue;
      if (j == 0) {
        grid.add_first(p.date, value);
      } else {
        grid.add(j, p.date, value);
      }
    }
  }
}

// Column z-scores in place: (value - mean) / sample deviation, a deviation of at most 1e-12
// counting as 1.0. Rows are cut to their first m values.
void standardize_in_place(Matrix& values, size_t m) {
  const size_t n = values.size();
  std::vector<double> mean(m, 0.0), dev(m, 0.0);
  for (const auto& row : values) {
    TM_CHECK(row.size() >= m);
    for (size_t j = 0; j < m; ++j) mean[j] += row[j];
  }
  for (size_t j = 0; j < m; ++j) mean[j] /= static_cast<double>(n);
  for (const auto& row : values) {
    for (size_t j = 0; j < m; ++j) {
      double d = row[j] - mean[j];
      dev[j] += d * d;
    }
  }
  const double denom = static_cast<double>(std::max<size_t>(n - 1, 1));
  for (size_t j = 0; j < m; ++j) {
    dev[j] = std::sqrt(dev[j] / denom);
    if (dev[j] <= 1e-12) dev[j] = 1.0;  // a NaN deviation stays NaN
  }
  for (auto& row : values) {
    row.resize(m);
    for (size_t j = 0; j < m; ++j) row[j] = (row[j] - mean[j]) / dev[j];
  }
}

// Makes the entry of largest magnitude positive, the first such entry on a tie. The
// decomposition's own sign is arbitrary and may change between library versions; fixing it
// keeps loadings, factor returns and every label derived from them stable. Magnitudes within a
// relative 1e-9 of the largest count as tied: entries that are equal in exact arithmetic (the
// two entries of a two-ticker factor, say) differ in their last bits by solver, so without the
// tolerance the rounding of one library would pick the sign.
void fix_sign(Eigen::Ref<Eigen::VectorXd> v) {
  double largest = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) largest = std::max(largest, std::fabs(v[i]));
  if (!(largest > 0.0)) return;
  const double tied = largest * (1.0 - 1e-9);
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    if (std::fabs(v[i]) >= tied) {
      if (v[i] < 0.0) v = -v;
      return;
    }
  }
}

// The return matrix: one row per date that every ticker shares, in ascending date order, and
// one column per ticker, in byte order.
struct SharedReturns {
  std::vector<base::Date> dates;
  std::vector<std::string> tickers;
  Matrix rows;
};

SharedReturns shared_returns(const std::vector<PricePoint>& prices, ReturnCoverage* coverage) {
  TickerIndex index = index_tickers(prices);
  SharedReturns out;
  ReturnGrid grid(index.tickers.size());
  if (!returns_in_file_order(prices, index, grid)) returns_after_sorting(prices, index, grid);
  index.rank_of_row = {};
  if (coverage) *coverage = grid.coverage(index.tickers);
  grid.keep_shared(out.dates, out.rows);
  out.tickers = std::move(index.tickers);
  return out;
}

// Up to this many tickers the full decomposition takes microseconds, so a small model keeps the
// eigenvectors it gives, and with them the very bits that earlier versions wrote; past it, only
// the k eigenvectors reported are computed.
constexpr size_t kFullDecompositionTickers = 16;

// The unit eigenvectors of C for the eigenvalues at `which` of the solver's list, as columns.
Eigen::MatrixXd eigenvectors_of(const Eigen::MatrixXd& cov, const SymmetricEigensolver& solver,
                                const std::vector<size_t>& which) {
  if (static_cast<size_t>(cov.rows()) > kFullDecompositionTickers) return solver.eigenvectors(which);
  // The full decomposition lists the same eigenvalues, bit for bit and in the same order.
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> full(cov, Eigen::ComputeEigenvectors);
  Eigen::MatrixXd vectors(cov.rows(), static_cast<Eigen::Index>(which.size()));
  for (size_t f = 0; f < which.size(); ++f) {
    vectors.col(static_cast<Eigen::Index>(f)) = full.eigenvectors().col(static_cast<Eigen::Index>(which[f]));
  }
  return vectors;
}

// The leading k factors of a correlation matrix: its eigenvectors by decreasing eigenvalue (NaN
// last), sign-fixed, as the columns of the loadings (one row per ticker), and the share of the
// total variance each explains. Negative and NaN eigenvalues count 0.
void leading_factors(const Eigen::MatrixXd& cov, size_t k, FactorModel& model) {
  // A ticker whose returns are not finite fills its row and column of C with NaN, which spreads
  // through the whole reduction: every eigenvalue is NaN and counts 0.
  if (!cov.allFinite()) throw base::Error("non-positive total variance");
  const SymmetricEigensolver solver(cov);
  const Eigen::VectorXd& eigenvalues = solver.eigenvalues();
  const auto m = static_cast<size_t>(cov.rows());

  // Descending by eigenvalue, a NaN after every number; equal values keep the solver's order.
  std::vector<size_t> order(m);
  std::iota(order.begin(), order.end(), size_t{0});
  base::stable_sort_by_float_key(
      order, [&](size_t p) { return eigenvalues[static_cast<Eigen::Index>(p)]; },
      base::SortOrder::Descending);

  auto clamp = [](double v) { return v > 0.0 ? v : 0.0; };
  double total = 0.0;
  for (size_t p : order) total += clamp(eigenvalues[static_cast<Eigen::Index>(p)]);
  if (!(total > 0.0)) throw base::Error("non-positive total variance");

  order.resize(k);
  Eigen::MatrixXd vectors = eigenvectors_of(cov, solver, order);
  model.k = k;
  model.explained_variance_ratio.resize(k);
  model.loadings.assign(m, std::vector<double>(k));
  for (size_t f = 0; f < k; ++f) {
    model.explained_variance_ratio[f] = clamp(eigenvalues[static_cast<Eigen::Index>(order[f])]) / total;
    auto v = vectors.col(static_cast<Eigen::Index>(f));
    fix_sign(v);
    for (size_t j = 0; j < m; ++j) model.loadings[j][f] = v[static_cast<Eigen::Index>(j)];
  }
}

// Each date's factor returns: its standardised returns times the loadings, summed in ticker
// order.
Matrix factor_returns(const Matrix& z, const Matrix& loadings, size_t k) {
  const size_t m = loadings.size();
  Matrix out(z.size(), std::vector<double>(k));
  for (size_t t = 0; t < z.size(); ++t) {
    const auto& zr = z[t];
    auto& fr = out[t];
    for (size_t f = 0; f < k; ++f) {
      double sum = 0.0;
      for (size_t j = 0; j < m; ++j) sum += zr[j] * loadings[j][f];
      fr[f] = sum;
    }
  }
  return out;
}

}  // namespace

FactorModel fit_pca(const std::vector<PricePoint>& prices, size_t requested_k, ReturnCoverage* coverage) {
  if (prices.empty()) throw base::Error("no prices");
  SharedReturns returns = shared_returns(prices, coverage);
  const size_t m = returns.tickers.size();
  if (returns.dates.size() < kMinReturnRows) {
    throw base::Error("not enough overlapping return rows (need >= 20)");
  }
  Matrix& z = returns.rows;  // standardised in place
  standardize_in_place(z, m);

  FactorModel model;
  leading_factors(correlation_matrix(z, m, base::configured_threads()),
                  std::max<size_t>(1, std::min(requested_k, m)), model);
  model.factor_returns = factor_returns(z, model.loadings, model.k);
  model.dates = std::move(returns.dates);
  model.tickers = std::move(returns.tickers);
  model.standardized_returns = std::move(z);
  return model;
}

}  // namespace tallowmere::factor_core
