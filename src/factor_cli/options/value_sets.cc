#include "factor_cli/options/value_sets.h"

#include <iterator>

namespace tallowmere::options {

std::vector<std::string> as_str(const std::vector<Percentile>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (Percentile p : values) out.emplace_back(as_str(p));
  return out;
}

namespace {

// Whether `display` holds one display name per member of the set, in declaration order: the
// member's name (value_sets.h) with its first letter in upper case. A member given a name there
// and no display name here, or display names in another order, stops the build rather than
// reading past an array or printing another member's name.
template <class E, size_t N>
constexpr bool display_names_match(const std::string_view (&display)[N]) {
  const auto names = value_names<E>();
  if (N != names.size()) return false;
  for (size_t i = 0; i < N; ++i) {
    const std::string_view name = names[i];
    const std::string_view shown = display[i];
    if (name.empty() || shown.size() != name.size() || shown.substr(1) != name.substr(1)) return false;
    if (name[0] < 'a' || name[0] > 'z' || shown[0] != name[0] - 'a' + 'A') return false;
  }
  return true;
}

constexpr std::string_view kAggregationNames[] = {"Sum", "Mean", "Median"};
constexpr std::string_view kGrainNames[] = {"Day", "Week", "Month", "Year"};
constexpr std::string_view kPeriodNames[] = {"Current", "Previous", "Last"};
constexpr std::string_view kContribViewNames[] = {"Percent", "Amount", "Both"};
static_assert(display_names_match<MetricAggregation>(kAggregationNames));
static_assert(display_names_match<TimeGrain>(kGrainNames));
static_assert(display_names_match<PeriodKind>(kPeriodNames));
static_assert(display_names_match<DriverContribView>(kContribViewNames));

// By aggregation, in declaration order: a sum adds nothing up to 0, a mean divides by no count and
// a median has no middle value.
constexpr bool kZeroWithoutValues[] = {true, false, false};
static_assert(std::size(kZeroWithoutValues) == value_names<MetricAggregation>().size(),
              "one entry per aggregate of value_sets.h");

}  // namespace

std::string_view display_name(MetricAggregation value) {
  return kAggregationNames[static_cast<size_t>(value)];
}

std::string_view display_name(TimeGrain value) { return kGrainNames[static_cast<size_t>(value)]; }

std::string_view display_name(PeriodKind value) { return kPeriodNames[static_cast<size_t>(value)]; }

std::string_view display_name(DriverContribView value) {
  return kContribViewNames[static_cast<size_t>(value)];
}

bool is_zero_without_values(MetricAggregation value) {
  return kZeroWithoutValues[static_cast<size_t>(value)];
}

}  // namespace tallowmere::options
