// The closed value sets of the command line: every option whose value is one word out of a
// fixed list takes a member of one of these enumerations.
//
// Callers may rely on:
//   - each set's members are declared in the order in which help and error messages list them;
//   - `name(x)` (also spelled `as_str(x)`) is the member's one accepted name, exactly as typed on
//     the command line and written in reports (lower case; "-" between words, except
//     `InvestigateMode`, whose names use "_");
//   - `display_name(x)` exists only for the four sets that reports print by display name: the
//     name with its first letter in upper case ("Sum", "Month", "Last", "Percent");
//   - `from_name<E>(text)` matches exactly (byte for byte, no trimming, no case folding); for
//     `InvestigateMode` it also accepts the alias with "-" in place of "_";
//   - `value_names<E>()` lists every name in declaration order (aliases are never listed).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::options {

enum class LlmBackend { Local, Bedrock };
enum class TimeGrain { Day, Week, Month, Year };
enum class PeriodKind { Current, Previous, Last };
enum class PostgresSslMode { Disable, Prefer, Require };
enum class MetricAggregation { Sum, Mean, Median };
enum class Percentile { P50, P90 };
enum class InvestigateMode { ChangeDrivers, ConcentrationDrivers, CompareSnapshots, RecommendNext };
enum class PlannerKind { Deterministic, Llm };
enum class DriverPreset { Id, Amount, Category, Mixed };
enum class AutoDriverMode { Deterministic, NumericCorr };
enum class DriverContribView { Percent, Amount, Both };
enum class SampleMode { Head, Random };
enum class ProfileFormat { Toml, Json };
enum class AnalyzeOutputFormat { Md, Json, Both, Html };
enum class CompareOutputFormat { Md, Html, Json, Both };
enum class SuggestOutputFormat { Md, Json, Both };
enum class OutputFormat { Md, Json, Both };

// The names of a set in declaration order, and the accepted aliases (same length as the names,
// an empty entry meaning "no alias"). Specialised for every set below.
template <class E>
struct ValueSetTable;

#define TM_VALUE_SET(E, ...)                                                    \
  template <>                                                                   \
  struct ValueSetTable<E> {                                                     \
    static constexpr std::string_view names[] = {__VA_ARGS__};                  \
    static constexpr std::span<const std::string_view> aliases() { return {}; } \
  };

TM_VALUE_SET(LlmBackend, "local", "bedrock")
TM_VALUE_SET(TimeGrain, "day", "week", "month", "year")
TM_VALUE_SET(PeriodKind, "current", "previous", "last")
TM_VALUE_SET(PostgresSslMode, "disable", "prefer", "require")
TM_VALUE_SET(MetricAggregation, "sum", "mean", "median")
TM_VALUE_SET(Percentile, "p50", "p90")
TM_VALUE_SET(PlannerKind, "deterministic", "llm")
TM_VALUE_SET(DriverPreset, "id", "amount", "category", "mixed")
TM_VALUE_SET(AutoDriverMode, "deterministic", "numeric-corr")
TM_VALUE_SET(DriverContribView, "percent", "amount", "both")
TM_VALUE_SET(SampleMode, "head", "random")
TM_VALUE_SET(ProfileFormat, "toml", "json")
TM_VALUE_SET(AnalyzeOutputFormat, "md", "json", "both", "html")
TM_VALUE_SET(CompareOutputFormat, "md", "html", "json", "both")
TM_VALUE_SET(SuggestOutputFormat, "md", "json", "both")
TM_VALUE_SET(OutputFormat, "md", "json", "both")

#undef TM_VALUE_SET

// The investigation modes are written with "_" and also accepted with "-" (never listed).
template <>
struct ValueSetTable<InvestigateMode> {
  static constexpr std::string_view names[] = {"change_drivers", "concentration_drivers", "compare_snapshots",
                                               "recommend_next"};
  static constexpr std::string_view alias_list[] = {"change-drivers", "concentration-drivers",
                                                    "compare-snapshots", "recommend-next"};
  static constexpr std::span<const std::string_view> aliases() { return alias_list; }
};

template <class E>
constexpr std::span<const std::string_view> value_names() {
  return ValueSetTable<E>::names;
}

template <class E>
constexpr std::string_view name(E value) {
  return ValueSetTable<E>::names[static_cast<size_t>(value)];
}

template <class E>
constexpr std::string_view as_str(E value) {
  return name(value);
}

// Exact match against the names, then (for sets that have them) the aliases, in declaration order.
template <class E>
constexpr std::optional<E> from_name(std::string_view text) {
  const auto names = value_names<E>();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
    const auto aliases = ValueSetTable<E>::aliases();
    if (i < aliases.size() && !aliases[i].empty() && aliases[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The texts of a `--percentiles` list, element by element ("p50", "p90"), repeats included.
std::vector<std::string> as_str(const std::vector<Percentile>& values);

// Display names: the name with its first letter in upper case.
std::string_view display_name(MetricAggregation value);
std::string_view display_name(TimeGrain value);
std::string_view display_name(PeriodKind value);
std::string_view display_name(DriverContribView value);

// Whether an aggregate of no value is 0 (a sum of none) rather than no figure at all (a mean or a
// median of none). The one rule for the analysis (analysis/segment_rows.h, `aggregate_exists`) and
// for the readers of its reports, which meet such a 0 left out of a group row in reports written
// before every sum was written (inputs/json_reports.h).
bool is_zero_without_values(MetricAggregation value);

}  // namespace tallowmere::options
