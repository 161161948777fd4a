#include "factor_cli/options/value_sets.h"

namespace tallowmere::options {

std::vector<std::string> as_str(const std::vector<Percentile>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (Percentile p : values) out.emplace_back(as_str(p));
  return out;
}

std::string_view display_name(MetricAggregation value) {
  static constexpr std::string_view kNames[] = {"Sum", "Mean", "Median"};
  return kNames[static_cast<size_t>(value)];
}

std::string_view display_name(TimeGrain value) {
  static constexpr std::string_view kNames[] = {"Day", "Week", "Month", "Year"};
  return kNames[static_cast<size_t>(value)];
}

std::string_view display_name(PeriodKind value) {
  static constexpr std::string_view kNames[] = {"Current", "Previous", "Last"};
  return kNames[static_cast<size_t>(value)];
}

std::string_view display_name(DriverContribView value) {
  static constexpr std::string_view kNames[] = {"Percent", "Amount", "Both"};
  return kNames[static_cast<size_t>(value)];
}

}  // namespace tallowmere::options
