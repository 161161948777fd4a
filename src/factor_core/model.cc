#include "factor_core/model.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "base/check.h"
#include "base/error.h"

namespace tallowmere::factor_core {
namespace {

struct DatedClose {
  base::Date date;
  double close;
};

struct DatedReturn {
  base::Date date;
  double value;
};

// The price series of every ticker, tickers in byte order, each series in input order.
struct Series {
  std::vector<std::string> tickers;
  std::vector<size_t> offsets;     // series j is closes[offsets[j], offsets[j + 1])
  std::vector<DatedClose> closes;
};

Series group_by_ticker(const std::vector<PricePoint>& prices) {
  std::unordered_map<std::string_view, uint32_t> index;
  std::vector<std::string_view> names;
  std::vector<uint32_t> group(prices.size());
  for (size_t i = 0; i < prices.size(); ++i) {
    auto [it, inserted] = index.try_emplace(prices[i].ticker, static_cast<uint32_t>(names.size()));
    if (inserted) names.push_back(prices[i].ticker);
    group[i] = it->second;
  }
  if (names.size() < 2) throw base::Error("need at least 2 tickers");

  // std::string_view compares bytes as unsigned char, which is the byte order we promise.
  std::vector<uint32_t> order(names.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
  std::vector<uint32_t> rank(names.size());
  Series s;
  s.tickers.reserve(names.size());
  for (uint32_t r = 0; r < order.size(); ++r) {
    rank[order[r]] = r;
    s.tickers.emplace_back(names[order[r]]);
  }

  s.offsets.assign(names.size() + 1, 0);
  for (uint32_t g : group) ++s.offsets[rank[g] + 1];
  for (size_t j = 0; j < names.size(); ++j) s.offsets[j + 1] += s.offsets[j];
  std::vector<size_t> next(s.offsets.begin(), s.offsets.end() - 1);
  s.closes.resize(prices.size());
  for (size_t i = 0; i < prices.size(); ++i) {
    s.closes[next[rank[group[i]]]++] = DatedClose{prices[i].date, prices[i].close};
  }
  return s;
}

// The return rule: after a stable sort by date, each neighbouring pair (previous, current)
// gives ln(current / previous) on the current date when the previous close is not <= 0
// (positive or NaN) and the previous date is strictly earlier. So a date gets at most one
// return, from its first record against the last record of the date before.
std::vector<DatedReturn> log_returns(DatedClose* begin, DatedClose* end) {
  auto by_date = [](const DatedClose& a, const DatedClose& b) { return a.date < b.date; };
  if (!std::is_sorted(begin, end, by_date)) std::stable_sort(begin, end, by_date);
  std::vector<DatedReturn> out;
  if (end - begin < 2) return out;
  out.reserve(static_cast<size_t>(end - begin - 1));
  for (const DatedClose* cur = begin + 1; cur != end; ++cur) {
    const DatedClose& prev = cur[-1];
    if (!(prev.close <= 0.0) && prev.date < cur->date) {
      out.push_back(DatedReturn{cur->date, std::log(cur->close / prev.close)});
    }
  }
  return out;
}

// NaN-safe "strictly greater" for a descending stable sort: numeric values in descending
// order, NaN after all of them (NaN values are equivalent, so they keep their order).
bool descending_nan_last(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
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

}  // namespace

Matrix standardize_columns(const Matrix& values) {
  if (values.empty() || values.front().empty()) throw base::Error("empty matrix");
  const size_t n = values.size();
  const size_t m = values.front().size();
  for (const auto& row : values) TM_CHECK(row.size() >= m);

  std::vector<double> mean(m, 0.0), dev(m, 0.0);
  for (const auto& row : values) {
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

  Matrix z(n, std::vector<double>(m));
  for (size_t t = 0; t < n; ++t) {
    for (size_t j = 0; j < m; ++j) z[t][j] = (values[t][j] - mean[j]) / dev[j];
  }
  return z;
}

FactorModel fit_pca(const std::vector<PricePoint>& prices, size_t requested_k) {
  if (prices.empty()) throw base::Error("no prices");
  Series series = group_by_ticker(prices);
  const size_t m = series.tickers.size();

  std::vector<std::vector<DatedReturn>> returns(m);
  for (size_t j = 0; j < m; ++j) {
    returns[j] = log_returns(series.closes.data() + series.offsets[j],
                             series.closes.data() + series.offsets[j + 1]);
  }
  series.closes = {};

  // Shared dates: the first ticker's return dates (ascending and distinct by construction)
  // on which every other ticker has a return too.
  std::vector<base::Date> dates;
  std::vector<size_t> cursor(m, 0);
  for (const DatedReturn& candidate : returns[0]) {
    bool everywhere = true;
    for (size_t j = 1; j < m && everywhere; ++j) {
      const auto& r = returns[j];
      size_t& c = cursor[j];
      while (c < r.size() && r[c].date < candidate.date) ++c;
      everywhere = c < r.size() && r[c].date == candidate.date;
    }
    if (everywhere) dates.push_back(candidate.date);
  }
  const size_t n = dates.size();
  if (n < kMinReturnRows) throw base::Error("not enough overlapping return rows (need >= 20)");

  Matrix raw(n, std::vector<double>(m));
  for (size_t j = 0; j < m; ++j) {
    const auto& r = returns[j];
    size_t c = 0;
    for (size_t t = 0; t < n; ++t) {
      while (r[c].date < dates[t]) ++c;  // the date is present: it was checked above
      raw[t][j] = r[c].value;
    }
    returns[j] = {};
  }
  Matrix z = standardize_columns(raw);
  raw = {};

  // C = Z'Z / (n - 1). Each entry is accumulated over the dates in date order, as a rank-one
  // update per date, so the inner loop runs over independent entries.
  std::vector<double> acc(m * m, 0.0);
  for (size_t t = 0; t < n; ++t) {
    const double* row = z[t].data();
    for (size_t i = 0; i < m; ++i) {
      const double zi = row[i];
      double* c = acc.data() + i * m;
      for (size_t j = i; j < m; ++j) c[j] += zi * row[j];
    }
  }
  Eigen::MatrixXd cov(m, m);
  const double scale = static_cast<double>(n - 1);
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = i; j < m; ++j) {
      double v = acc[i * m + j] / scale;
      cov(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v;
      cov(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = v;
    }
  }
  acc = {};

  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(cov, Eigen::ComputeEigenvectors);
  const Eigen::VectorXd& eigenvalues = solver.eigenvalues();
  const Eigen::MatrixXd& eigenvectors = solver.eigenvectors();

  std::vector<size_t> order(m);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return descending_nan_last(eigenvalues[static_cast<Eigen::Index>(a)],
                               eigenvalues[static_cast<Eigen::Index>(b)]);
  });

  const size_t k = std::max<size_t>(1, std::min(requested_k, m));
  // Negative and NaN eigenvalues count 0.
  auto clamp = [](double v) { return v > 0.0 ? v : 0.0; };
  double total = 0.0;
  for (size_t p : order) total += clamp(eigenvalues[static_cast<Eigen::Index>(p)]);
  if (!(total > 0.0)) throw base::Error("non-positive total variance");

  FactorModel model;
  model.k = k;
  model.explained_variance_ratio.resize(k);
  model.loadings.assign(m, std::vector<double>(k));
  for (size_t f = 0; f < k; ++f) {
    const auto p = static_cast<Eigen::Index>(order[f]);
    model.explained_variance_ratio[f] = clamp(eigenvalues[p]) / total;
    Eigen::VectorXd v = eigenvectors.col(p);
    fix_sign(v);
    for (size_t j = 0; j < m; ++j) model.loadings[j][f] = v[static_cast<Eigen::Index>(j)];
  }

  model.factor_returns.assign(n, std::vector<double>(k));
  for (size_t t = 0; t < n; ++t) {
    const auto& zr = z[t];
    auto& fr = model.factor_returns[t];
    for (size_t f = 0; f < k; ++f) {
      double sum = 0.0;
      for (size_t j = 0; j < m; ++j) sum += zr[j] * model.loadings[j][f];
      fr[f] = sum;
    }
  }

  model.dates = std::move(dates);
  model.tickers = std::move(series.tickers);
  model.standardized_returns = std::move(z);
  return model;
}

}  // namespace tallowmere::factor_core
