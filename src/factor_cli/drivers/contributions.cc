#include "factor_cli/drivers/contributions.h"

#include <cmath>
#include <memory>
#include <optional>
#include <set>

#include "base/check.h"
#include "factor_core/least_squares.h"

namespace tallowmere::drivers {

namespace {

constexpr double kTiny = 1e-12;
constexpr size_t kMinRegressionRows = 20;

struct NumericDriver {
  size_t column;
  bool is_avg;
};

// The regression's rows: the dated records with a readable metric, in record order; a driver
// cell without a number reads 0.
struct RegressionRows {
  const DriverRows* rows = nullptr;
  std::span<const uint8_t> membership;
  size_t metric = 0;
  std::vector<size_t> drivers;  // columns, in driver order

  size_t k() const { return drivers.size(); }

  // Calls f(row, mask, metric value, driver values) for each regression row in order; `row` is
  // the record's position, the driver values one per driver.
  template <typename F>
  void each(F f) const {
    auto blocks = std::make_unique<NumberBlock[]>(k() + 1);
    std::vector<double> x(k());
    for_each_block(rows->all(), [&](size_t begin, size_t end) {
      rows->numbers(metric, begin, end, blocks[0].values, blocks[0].present);
      for (size_t d = 0; d < k(); ++d)
        rows->numbers(drivers[d], begin, end, blocks[d + 1].values, blocks[d + 1].present);
      for (size_t i = 0; i < end - begin; ++i) {
        const uint8_t mask = membership[begin + i];
        if (mask == 0 || !blocks[0].present[i]) continue;
        for (size_t d = 0; d < k(); ++d) x[d] = blocks[d + 1].values[i];
        f(begin + i, mask, blocks[0].values[i], static_cast<const std::vector<double>&>(x));
      }
    });
  }
};

// What the fitted coefficients give over the regression rows: each row's residual, and each
// numeric driver's values summed over the current and the previous window.
struct ResidualsAndWindowSums {
  Residuals residuals;
  std::vector<double> current_sums;  // per numeric driver
  std::vector<double> previous_sums;
};

}  // namespace

const RegressionContribution* DriverDecomposition::find(std::string_view label) const {
  for (const auto& c : contributions) {
    if (c.label == label) return &c;
  }
  return nullptr;
}

namespace {

// Fitted = b0 + sum(b_i * value_i); residual = metric - fitted; each row's values are added to
// the current (the current window wins an overlap) or the previous sums of its window.
ResidualsAndWindowSums residuals_and_window_sums(const RegressionRows& regression,
                                                 const std::vector<double>& coefficients) {
  size_t k = regression.k();
  TM_CHECK(coefficients.size() == k + 1);
  ResidualsAndWindowSums out{Residuals(regression.rows->table().rows()), std::vector<double>(k, 0.0),
                             std::vector<double>(k, 0.0)};
  regression.each([&](size_t row, uint8_t mask, double metric, const std::vector<double>& x) {
    double fitted = coefficients[0];
    for (size_t i = 0; i < k; ++i) fitted += coefficients[i + 1] * x[i];
    out.residuals.set(regression.rows->table_row(row), metric - fitted);
    std::vector<double>& sums = (mask & kInCurrent) != 0 ? out.current_sums : out.previous_sums;
    for (size_t i = 0; i < k; ++i) sums[i] += x[i];
  });
  return out;
}

// The sum and avg drivers that name a column, in driver order.
std::vector<NumericDriver> numeric_drivers(const std::vector<DriverSpec>& specs) {
  std::vector<NumericDriver> drivers;
  for (const DriverSpec& s : specs) {
    if (s.column && (s.function == DriverFunction::Sum || s.function == DriverFunction::Avg)) {
      drivers.push_back({*s.column, s.function == DriverFunction::Avg});
    }
  }
  return drivers;
}

// The least-squares coefficients [intercept, one per driver] of the metric over the regression
// rows, or nothing when the system is singular. Row r of X is [1, driver values of r]; the sums
// run in record order.
std::optional<std::vector<double>> fit_coefficients(const RegressionRows& regression) {
  const size_t k = regression.k();
  factor_core::NormalEquations system(k + 1);
  std::vector<double> xrow(k + 1);
  regression.each([&](size_t, uint8_t, double metric, const std::vector<double>& x) {
    xrow[0] = 1.0;
    for (size_t i = 0; i < k; ++i) xrow[i + 1] = x[i];
    system.add_row(xrow, metric);
  });
  return system.solve();
}

// The metric's change over the fitted rows, each window tested on its own.
double fitted_metric_change(const RegressionRows& regression) {
  double fitted_current = 0.0;
  double fitted_previous = 0.0;
  regression.each([&](size_t, uint8_t mask, double metric, const std::vector<double>&) {
    if ((mask & kInCurrent) != 0) fitted_current += metric;
    if ((mask & kInPrevious) != 0) fitted_previous += metric;
  });
  return fitted_current - fitted_previous;
}

}  // namespace

DriverDecomposition decompose_driver_change(const DriverRows& rows, std::span<const uint8_t> membership,
                                            size_t metric, size_t date, double current_total,
                                            double previous_total, const std::vector<DriverSpec>& specs) {
  TM_CHECK(membership.size() == rows.size());
  DriverDecomposition heuristic;  // the fallback of every degenerate case

  const std::vector<NumericDriver> drivers = numeric_drivers(specs);
  if (drivers.empty()) return heuristic;
  size_t k = drivers.size();

  // Dated records with a readable metric; unreadable driver cells count as 0.
  RegressionRows regression{&rows, membership, metric, {}};
  for (const auto& d : drivers) regression.drivers.push_back(d.column);
  size_t count = 0;
  regression.each([&](size_t, uint8_t, double, const std::vector<double>&) { ++count; });
  if (count < kMinRegressionRows) return heuristic;

  std::optional<std::vector<double>> b = fit_coefficients(regression);
  if (!b) return heuristic;

  ResidualsAndWindowSums fitted = residuals_and_window_sums(regression, *b);

  DriverDecomposition out;
  out.mode = "regression";
  const Header& header = rows.header();
  double base = std::fabs(previous_total);
  double explained = 0.0;
  for (size_t i = 0; i < k; ++i) {
    // Keyed by the column, whatever the driver's own label: a bare-column driver "revenue"
    // contributes as "sum(revenue)".
    std::string label = std::string(drivers[i].is_avg ? "avg(" : "sum(") + header[drivers[i].column] + ")";
    double amount = (*b)[i + 1] * (fitted.current_sums[i] - fitted.previous_sums[i]);
    double pct = base > kTiny ? amount / base * 100.0 : 0.0;
    bool replaced = false;
    for (auto& existing : out.contributions) {
      if (existing.label == label) {
        existing.contrib_pct = pct;
        existing.amount = amount;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.contributions.push_back({std::move(label), pct, amount});
    explained += amount;  // a replaced driver's amount counts too
  }

  out.residual_amount = fitted_metric_change(regression) - explained;
  out.residual_pct = base > kTiny ? ((current_total - previous_total) - explained) / base * 100.0 : 0.0;

  if (residual_search_triggered(out.residual_amount, out.residual_pct)) {
    std::set<size_t> excluded = {metric, date};
    for (const DriverSpec& s : specs) {
      if (s.column) excluded.insert(*s.column);
    }
    out.signals = find_residual_signals(rows, fitted.residuals, excluded);
  }
  return out;
}

namespace {

// value / sum * change_pct for each (label, ln ratio) entry.
std::vector<DriverShare> scale_log_shares(const std::vector<DriverShare>& log_entries, double log_sum,
                                          double change_pct) {
  std::vector<DriverShare> out;
  out.reserve(log_entries.size());
  for (const auto& e : log_entries) out.push_back({e.label, e.contrib_pct / log_sum * change_pct});
  return out;
}

// change_pct * (|delta| / magnitude_sum) * sign(delta) for each (label, delta) entry; a negative
// delta (negative zero included) gives a negative share.
std::vector<DriverShare> scale_delta_shares(const std::vector<DriverShare>& delta_entries,
                                            double magnitude_sum, double change_pct) {
  std::vector<DriverShare> out;
  out.reserve(delta_entries.size());
  for (const auto& e : delta_entries) {
    double sign = std::signbit(e.contrib_pct) ? -1.0 : 1.0;
    out.push_back({e.label, change_pct * (std::fabs(e.contrib_pct) / magnitude_sum) * sign});
  }
  return out;
}

}  // namespace

std::vector<DriverShare> heuristic_driver_shares(const std::vector<DriverWindowValue>& values,
                                                 double change_pct) {
  // Log ratios of the drivers positive in both windows.
  std::vector<DriverShare> logs;
  double log_sum = 0.0;
  for (const auto& v : values) {
    if (v.current > 0.0 && v.previous > 0.0) {
      double l = std::log(v.current / v.previous);
      logs.push_back({v.label, l});
      log_sum += l;
    }
  }
  if (std::fabs(log_sum) > kTiny) return scale_log_shares(logs, log_sum, change_pct);

  // Otherwise by absolute change; every driver gets a row.
  std::vector<DriverShare> deltas;
  double magnitude_sum = 0.0;
  for (const auto& v : values) {
    double delta = v.current - v.previous;
    deltas.push_back({v.label, delta});
    magnitude_sum += std::fabs(delta);
  }
  if (magnitude_sum > kTiny) return scale_delta_shares(deltas, magnitude_sum, change_pct);
  return {};
}

}  // namespace tallowmere::drivers
