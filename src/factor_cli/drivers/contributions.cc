#include "factor_cli/drivers/contributions.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <set>

#include "base/check.h"
#include "base/numbers.h"
#include "factor_cli/drivers/split_percent.h"
#include "factor_core/least_squares.h"

namespace tallowmere::drivers {

namespace {

constexpr size_t kMinRegressionRows = 20;

struct NumericDriver {
  size_t column;
  bool is_avg;
};

// The regression's rows: the complete dated records (the metric and every driver read as
// numbers), in record order.
struct RegressionRows {
  const DriverRows* rows = nullptr;
  std::span<const uint8_t> membership;
  size_t metric = 0;
  std::vector<size_t> drivers;  // columns, in driver order

  size_t k() const { return drivers.size(); }

  // Reads the metric and the drivers of positions [begin, end) into blocks[0..k] and calls, in
  // order, fit(position, mask, metric value, driver values) for each regression row among them
  // and left_out(mask, i) for each other dated record (i: its place in the blocks).
  template <typename Fit, typename LeftOut>
  void each_in(size_t begin, size_t end, NumberBlock* blocks, std::vector<double>& x, Fit fit,
               LeftOut left_out) const {
    rows->numbers(metric, begin, end, blocks[0].values, blocks[0].present);
    for (size_t d = 0; d < k(); ++d)
      rows->numbers(drivers[d], begin, end, blocks[d + 1].values, blocks[d + 1].present);
    for (size_t i = 0; i < end - begin; ++i) {
      const uint8_t mask = membership[begin + i];
      if (mask == 0) continue;
      bool complete = true;
      for (size_t j = 0; j <= k() && complete; ++j) complete = blocks[j].present[i] != 0;
      if (!complete) {
        left_out(mask, i);
        continue;
      }
      for (size_t d = 0; d < k(); ++d) x[d] = blocks[d + 1].values[i];
      fit(begin + i, mask, blocks[0].values[i], static_cast<const std::vector<double>&>(x));
    }
  }

  template <typename Fit>
  void each_in(size_t begin, size_t end, NumberBlock* blocks, std::vector<double>& x, Fit fit) const {
    each_in(begin, end, blocks, x, fit, [](uint8_t, size_t) {});
  }

  // The same over every row in order; `left_out` also sees the blocks.
  template <typename Fit, typename LeftOut>
  void each(Fit fit, LeftOut left_out) const {
    auto blocks = std::make_unique<NumberBlock[]>(k() + 1);
    std::vector<double> x(k());
    for_each_block(rows->all(), [&](size_t begin, size_t end) {
      each_in(begin, end, blocks.get(), x, fit, [&](uint8_t mask, size_t i) {
        left_out(mask, static_cast<const NumberBlock*>(blocks.get()), i);
      });
    });
  }

  template <typename Fit>
  void each(Fit fit) const {
    each(fit, [](uint8_t, const NumberBlock*, size_t) {});
  }
};

// Fitted = b0 + sum(b_i * value_i); residual = metric - fitted.
double regression_residual(const std::vector<double>& coefficients, double metric,
                           const std::vector<double>& x) {
  double fitted = coefficients[0];
  for (size_t i = 0; i < x.size(); ++i) fitted += coefficients[i + 1] * x[i];
  return metric - fitted;
}

// The residual of each regression row, for the residual search.
class RegressionResiduals : public ResidualModel {
 public:
  RegressionResiduals(const RegressionRows& regression, const std::vector<double>& coefficients)
      : regression_(&regression), coefficients_(&coefficients) {}
  size_t scratch_blocks() const override { return regression_->k() + 1; }
  void fill(size_t begin, size_t end, NumberBlock& out, NumberBlock* scratch) const override {
    std::fill(out.present, out.present + (end - begin), uint8_t{0});
    std::vector<double> x(regression_->k());
    regression_->each_in(begin, end, scratch, x,
                         [&](size_t i, uint8_t, double metric, const std::vector<double>& v) {
                           out.values[i - begin] = regression_residual(*coefficients_, metric, v);
                           out.present[i - begin] = 1;
                         });
  }

 private:
  const RegressionRows* regression_;
  const std::vector<double>* coefficients_;
};

// Each numeric driver's values summed over the fit's records of the current and of the previous
// window, and the records the fit left out.
struct WindowSums {
  std::vector<double> current_sums;  // per numeric driver
  std::vector<double> previous_sums;
  FitLeftOut left_out;
};

// Counts the dated records the fit leaves out, per window and per column read. The columns are
// the metric's and the drivers', each once (blocks of one column hold the same cells, so only the
// first block of a column counts it).
class LeftOutCounter {
 public:
  LeftOutCounter(const RegressionRows& regression, const Header& header) {
    std::vector<size_t> positions;
    for (size_t j = 0; j <= regression.k(); ++j) {
      const size_t column = j == 0 ? regression.metric : regression.drivers[j - 1];
      const auto at = std::find(positions.begin(), positions.end(), column);
      first_.push_back(at == positions.end());
      slot_.push_back(static_cast<size_t>(at - positions.begin()));
      if (at == positions.end()) {
        positions.push_back(column);
        out_.columns.push_back({header.at(column), 0, 0});
      }
    }
  }

  void add_record(uint8_t mask) {
    if ((mask & kInCurrent) != 0) ++out_.current.records;
    if ((mask & kInPrevious) != 0) ++out_.previous.records;
  }

  // A dated record left out: `blocks[j].present[i]` tells which columns have its number.
  void add_left_out(uint8_t mask, const NumberBlock* blocks, size_t i) {
    add_record(mask);
    const bool has_metric = blocks[0].present[i] != 0;
    if ((mask & kInCurrent) != 0) leave_out(out_.current, has_metric, blocks[0].values[i]);
    if ((mask & kInPrevious) != 0) leave_out(out_.previous, has_metric, blocks[0].values[i]);
    for (size_t j = 0; j < slot_.size(); ++j) {
      if (!first_[j] || blocks[j].present[i] != 0) continue;
      LeftOutColumn& c = out_.columns[slot_[j]];
      if ((mask & kInCurrent) != 0) ++c.current;
      if ((mask & kInPrevious) != 0) ++c.previous;
    }
  }

  // The counts, with the columns that left no record out dropped.
  FitLeftOut take() {
    std::erase_if(out_.columns, [](const LeftOutColumn& c) { return c.current + c.previous == 0; });
    return std::move(out_);
  }

 private:
  static void leave_out(FitWindow& w, bool has_metric, double metric) {
    ++w.left_out;
    if (!has_metric) return;
    ++w.left_out_with_metric;
    w.left_out_metric += metric;
  }

  FitLeftOut out_;
  std::vector<bool> first_;   // per block: the first block of its column
  std::vector<size_t> slot_;  // per block: its column's entry in out_.columns
};

}  // namespace

const RegressionContribution* DriverDecomposition::find(std::string_view label) const {
  for (const auto& c : contributions) {
    if (c.label == label) return &c;
  }
  return nullptr;
}

namespace {

// Each row's driver values are added to the current (the current window wins an overlap) or the
// previous sums of its window; the records left out are counted.
WindowSums window_sums(const RegressionRows& regression, const Header& header) {
  const size_t k = regression.k();
  WindowSums out{std::vector<double>(k, 0.0), std::vector<double>(k, 0.0), {}};
  LeftOutCounter left_out(regression, header);
  regression.each(
      [&](size_t, uint8_t mask, double, const std::vector<double>& x) {
        std::vector<double>& sums = (mask & kInCurrent) != 0 ? out.current_sums : out.previous_sums;
        for (size_t i = 0; i < k; ++i) sums[i] += x[i];
        left_out.add_record(mask);
      },
      [&](uint8_t mask, const NumberBlock* blocks, size_t i) { left_out.add_left_out(mask, blocks, i); });
  out.left_out = left_out.take();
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
// rows, or nothing when the system is singular or there are fewer than 20 rows. Row r of X is
// [1, driver values of r]; the sums run in record order.
std::optional<std::vector<double>> fit_coefficients(const RegressionRows& regression) {
  const size_t k = regression.k();
  factor_core::NormalEquations system(k + 1);
  std::vector<double> xrow(k + 1);
  size_t count = 0;
  regression.each([&](size_t, uint8_t, double metric, const std::vector<double>& x) {
    xrow[0] = 1.0;
    for (size_t i = 0; i < k; ++i) xrow[i + 1] = x[i];
    system.add_row(xrow, metric);
    ++count;
  });
  if (count < kMinRegressionRows) return std::nullopt;
  return system.solve();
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

  // The complete dated records: a cell without a number keeps its record out of the fit.
  RegressionRows regression{&rows, membership, metric, {}};
  for (const auto& d : drivers) regression.drivers.push_back(d.column);
  std::optional<std::vector<double>> b = fit_coefficients(regression);
  if (!b) return heuristic;

  const Header& header = rows.header();
  WindowSums fitted = window_sums(regression, header);

  DriverDecomposition out;
  out.mode = "regression";
  out.left_out = std::move(fitted.left_out);
  double explained = 0.0;
  for (size_t i = 0; i < k; ++i) {
    // Keyed by the column, whatever the driver's own label: a bare-column driver "revenue"
    // contributes as "sum(revenue)".
    std::string label = std::string(drivers[i].is_avg ? "avg(" : "sum(") + header[drivers[i].column] + ")";
    double amount = (*b)[i + 1] * (fitted.current_sums[i] - fitted.previous_sums[i]);
    // On the previous total, or the stand-in for a total of 0.
    double pct = split_percent(amount, previous_total);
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

  // The residual is what the drivers leave of the metric's change over every dated record: what
  // the records left out of the fit carry stays in it, and its amount and its percentage share
  // one base.
  out.residual_amount = (current_total - previous_total) - explained;
  out.residual_pct = split_percent(out.residual_amount, previous_total);

  if (residual_search_triggered_on_base(out.residual_amount, out.residual_pct, previous_total)) {
    std::set<size_t> excluded = {metric, date};
    for (const DriverSpec& s : specs) {
      if (s.column) excluded.insert(*s.column);
    }
    out.searched.emplace();
    out.signals = find_residual_signals(rows, RegressionResiduals(regression, *b), excluded, &*out.searched);
  }
  return out;
}

namespace {

// Each entry's share of the size of `change_pct` in proportion to the size of its measure (a log
// ratio or a change), with the sign of that measure: under the heuristic's assumption each driver
// moves the metric its own way. A negative measure (negative zero included) gives a negative share.
std::vector<DriverShare> shares_by_magnitude(const std::vector<DriverShare>& entries, double magnitude_sum,
                                             double change_pct) {
  std::vector<DriverShare> out;
  out.reserve(entries.size());
  const double size = std::fabs(change_pct);
  for (const auto& e : entries) {
    const double sign = std::signbit(e.contrib_pct) ? -1.0 : 1.0;
    out.push_back({e.label, size * (std::fabs(e.contrib_pct) / magnitude_sum) * sign});
  }
  return out;
}

}  // namespace

std::vector<DriverShare> heuristic_driver_shares(const std::vector<DriverWindowValue>& values,
                                                 double change_pct) {
  // Log ratios of the drivers positive in both windows.
  std::vector<DriverShare> logs;
  double log_magnitude = 0.0;
  for (const auto& v : values) {
    if (v.current > 0.0 && v.previous > 0.0) {
      double l = std::log(v.current / v.previous);
      logs.push_back({v.label, l});
      log_magnitude += std::fabs(l);
    }
  }
  if (log_magnitude > base::kNearZero) return shares_by_magnitude(logs, log_magnitude, change_pct);

  // Otherwise by change; every driver gets a row.
  std::vector<DriverShare> deltas;
  double magnitude_sum = 0.0;
  for (const auto& v : values) {
    double delta = v.current - v.previous;
    deltas.push_back({v.label, delta});
    magnitude_sum += std::fabs(delta);
  }
  if (magnitude_sum > base::kNearZero) return shares_by_magnitude(deltas, magnitude_sum, change_pct);
  return {};
}

}  // namespace tallowmere::drivers
