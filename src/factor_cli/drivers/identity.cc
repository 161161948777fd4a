#include "factor_cli/drivers/identity.h"

#include <algorithm>
#include <cmath>

#include "base/numbers.h"
#include "base/utf8.h"

namespace tallowmere::drivers {

namespace {

constexpr double kTiny = 1e-12;
constexpr size_t kCandidateSampleRows = 5000;
constexpr size_t kMinNumericCells = 20;
constexpr uint64_t kMinFitRows = 20;
constexpr double kMaxAcceptedMape = 0.15;

double log_ratio(double base, double new_value) {
  if (base > 0.0 && new_value > 0.0) return std::log(new_value / base);
  return 0.0;
}

}  // namespace

std::string_view identity_op_name(IdentityOp op) {
  return op == IdentityOp::Multiply ? "multiply" : "divide";
}

bool is_ratio_like_name(std::string_view name) {
  std::string lower = base::ascii_lower(name);
  if (lower.starts_with("avg_")) return true;
  static constexpr std::string_view kMarkers[] = {"rate",  "ratio",      "pct",  "percent", "conversion",
                                                  "price", "unit_price", "arpu", "cpc",     "cpm"};
  for (std::string_view m : kMarkers) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::pair<size_t, std::string>> is_numeric_candidate_column(size_t column,
                                                                          const std::string& header_text,
                                                                          const DriverRows& rows,
                                                                          size_t metric) {
  if (column == metric) return std::nullopt;
  size_t limit = std::min(kCandidateSampleRows, rows.size());
  if (rows.count_numbers_in_head(column, limit) < kMinNumericCells) return std::nullopt;
  return std::make_pair(column, header_text);
}

std::vector<IdentityCandidate> search_identity_candidates(const DriverRows& rows, size_t metric) {
  const Header& header = rows.header();
  std::vector<std::pair<size_t, std::string>> columns;
  for (size_t c = 0; c < header.size(); ++c) {
    if (auto cand = is_numeric_candidate_column(c, header[c], rows, metric))
      columns.push_back(std::move(*cand));
  }

  const NumberColumn& y = rows.numbers(metric);
  std::vector<IdentityCandidate> out;
  for (size_t i = 0; i < columns.size(); ++i) {
    const NumberColumn& a = rows.numbers(columns[i].first);
    for (size_t j = i + 1; j < columns.size(); ++j) {
      const NumberColumn& b = rows.numbers(columns[j].first);
      for (IdentityOp op : {IdentityOp::Multiply, IdentityOp::Divide}) {
        double error_sum = 0.0;
        uint64_t counted = 0;
        for (size_t r = 0; r < y.size(); ++r) {
          if (!y[r] || !a[r] || !b[r]) continue;
          double yv = *y[r];
          double av = *a[r];
          double bv = *b[r];
          if (std::fabs(yv) <= kTiny) continue;
          double prediction;
          if (op == IdentityOp::Divide) {
            if (std::fabs(bv) <= kTiny) continue;
            prediction = av / bv;
          } else {
            prediction = av * bv;
          }
          error_sum += std::fabs(prediction - yv) / std::max(std::fabs(yv), kTiny);
          ++counted;
        }
        double mape = error_sum / static_cast<double>(counted);
        if (counted < kMinFitRows || !std::isfinite(mape)) continue;
        IdentityCandidate c;
        c.metric = header[metric];
        c.left = columns[i].second;
        c.right = columns[j].second;
        c.left_index = columns[i].first;
        c.right_index = columns[j].first;
        c.fit_mape = mape;
        c.fit_rows = counted;
        c.op = op;
        c.left_is_ratio = is_ratio_like_name(c.left);
        c.right_is_ratio = is_ratio_like_name(c.right);
        out.push_back(std::move(c));
      }
    }
  }
  return out;
}

void sort_identity_candidates(std::vector<IdentityCandidate>& candidates) {
  // Kept candidates have finite errors, so plain less-than is a strict weak order here.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const IdentityCandidate& x, const IdentityCandidate& y) { return x.fit_mape < y.fit_mape; });
}

std::optional<IdentityCandidate> first_acceptable_identity(const std::vector<IdentityCandidate>& sorted) {
  for (const auto& c : sorted) {
    if (c.fit_mape <= kMaxAcceptedMape) return c;
  }
  return std::nullopt;
}

std::vector<double> parse_numeric_column(const DriverRows& rows, RowRange range, size_t column) {
  const NumberColumn& values = rows.numbers(column);
  std::vector<double> out;
  out.reserve(range.end - range.begin);
  for (size_t r = range.begin; r < range.end; ++r) {
    if (values[r]) out.push_back(*values[r]);
  }
  return out;
}

double aggregate_column(const DriverRows& rows, RowRange range, size_t column, TermAggregation how) {
  const NumberColumn& values = rows.numbers(column);
  double sum = 0.0;
  size_t count = 0;
  for (size_t r = range.begin; r < range.end; ++r) {
    if (values[r]) {
      sum += *values[r];
      ++count;
    }
  }
  if (how == TermAggregation::Sum) return sum;
  if (count == 0) return 0.0;
  return sum / static_cast<double>(count);
}

double identity_total(const DriverRows& rows, RowRange range, const IdentityCandidate& identity) {
  const NumberColumn& a = rows.numbers(identity.left_index);
  const NumberColumn& b = rows.numbers(identity.right_index);
  double total = 0.0;
  for (size_t r = range.begin; r < range.end; ++r) {
    if (!a[r] || !b[r]) continue;
    if (identity.op == IdentityOp::Multiply) {
      total += *a[r] * *b[r];
    } else {
      if (std::fabs(*b[r]) <= kTiny) continue;
      total += *a[r] / *b[r];
    }
  }
  return total;
}

std::optional<double> row_identity_residual(const DriverRows& rows, size_t row, size_t metric,
                                            const IdentityCandidate& identity) {
  const auto& y = rows.numbers(metric)[row];
  const auto& a = rows.numbers(identity.left_index)[row];
  const auto& b = rows.numbers(identity.right_index)[row];
  if (!y || !a || !b) return std::nullopt;
  if (identity.op == IdentityOp::Multiply) return *y - *a * *b;
  if (std::fabs(*b) <= kTiny) return std::nullopt;
  return *y - *a / *b;
}

ChangeSplit split_identity_change(const DriverRows& rows, size_t metric, const IdentityCandidate& identity) {
  ChangeSplit s;
  RowRange base = rows.base();
  RowRange new_range = rows.new_rows();
  s.metric_base = aggregate_column(rows, base, metric, TermAggregation::Sum);
  s.metric_new = aggregate_column(rows, new_range, metric, TermAggregation::Sum);
  s.change_pct = base::percent_change(s.metric_base, s.metric_new);

  TermAggregation left_how = identity.left_is_ratio ? TermAggregation::Avg : TermAggregation::Sum;
  TermAggregation right_how = identity.right_is_ratio ? TermAggregation::Avg : TermAggregation::Sum;
  s.left_base = aggregate_column(rows, base, identity.left_index, left_how);
  s.left_new = aggregate_column(rows, new_range, identity.left_index, left_how);
  s.right_base = aggregate_column(rows, base, identity.right_index, right_how);
  s.right_new = aggregate_column(rows, new_range, identity.right_index, right_how);

  s.left_log = log_ratio(s.left_base, s.left_new);
  s.right_log = log_ratio(s.right_base, s.right_new);
  // A divisor that grows lowers the metric.
  if (identity.op == IdentityOp::Divide) s.right_log = -s.right_log;

  s.modeled_base = identity_total(rows, base, identity);
  s.modeled_new = identity_total(rows, new_range, identity);
  // The modeled change is a percentage of the metric's own base, as the change is: on the
  // identity's base (which differs wherever the identity misses a base row) the explained and
  // residual percentages would not match their amounts nor add up to the change.
  s.modeled_pct = base::percent_of(s.modeled_new - s.modeled_base, s.metric_base);

  double log_sum = s.left_log + s.right_log;
  if (std::fabs(log_sum) > kTiny) {
    s.contrib_left_pct = s.left_log / log_sum * s.modeled_pct;
    s.contrib_right_pct = s.right_log / log_sum * s.modeled_pct;
  }
  s.residual_pct = s.change_pct - s.modeled_pct;
  s.residual_amount = (s.metric_new - s.metric_base) - (s.modeled_new - s.modeled_base);
  // Both percentages share the metric's base, so this is the modeled change over the real change.
  s.explained_share_pct = std::fabs(s.change_pct) > kTiny ? s.modeled_pct / s.change_pct * 100.0 : 0.0;
  return s;
}

}  // namespace tallowmere::drivers
