#include "factor_cli/drivers/driver_definitions.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "factor_cli/drivers/driver_rows.h"
#include "factor_cli/inputs/columns.h"

namespace tallowmere::drivers {

namespace {

std::optional<DriverFunction> function_named(std::string_view lower) {
  if (lower == "sum") return DriverFunction::Sum;
  if (lower == "avg" || lower == "mean") return DriverFunction::Avg;
  if (lower == "count") return DriverFunction::Count;
  if (lower == "count_distinct" || lower == "distinct_count" || lower == "n_distinct") {
    return DriverFunction::CountDistinct;
  }
  return std::nullopt;
}

std::string_view label_prefix(DriverFunction f) {
  switch (f) {
    case DriverFunction::Sum:
      return "sum";
    case DriverFunction::Avg:
      return "avg";
    case DriverFunction::Count:
      return "count";
    case DriverFunction::CountDistinct:
      return "count_distinct";
  }
  return "sum";
}

// The resolved column of a token: its header text and the first position holding that text.
std::pair<size_t, std::string> resolve_driver_column(std::string_view requested,
                                                     std::span<const std::string> header) {
  std::string name = inputs::resolve_column(header, requested, "driver column");
  size_t position = header_position(header, name);
  return {position, std::move(name)};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_function_call(std::string_view text) {
  size_t open = text.find('(');
  if (open == std::string_view::npos || open == 0 || text.back() != ')') return std::nullopt;
  std::string_view name = base::trim(text.substr(0, open));
  if (name.empty()) return std::nullopt;
  std::string_view argument = base::trim(text.substr(open + 1, text.size() - 1 - (open + 1)));
  return std::make_pair(base::ascii_lower(name), std::string(argument));
}

DriverSpec parse_driver_token(std::string_view token, std::span<const std::string> header) {
  std::string_view trimmed = base::trim(token);
  if (trimmed.empty()) throw base::Error("empty driver token");
  auto call = split_function_call(trimmed);
  if (!call) {
    auto [position, name] = resolve_driver_column(trimmed, header);
    return DriverSpec{position, std::move(name), DriverFunction::Sum};
  }
  auto& [function_name, argument] = *call;
  std::optional<DriverFunction> function = function_named(function_name);
  if (!function) {
    throw base::Error(base::fmt("unsupported driver function '{}'; use sum, avg/mean, count, count_distinct",
                                function_name));
  }
  if (*function == DriverFunction::Count && (argument.empty() || argument == "*"))
    return record_count_driver();
  auto [position, name] = resolve_driver_column(argument, header);
  std::string label = std::string(label_prefix(*function)) + "(" + name + ")";
  return DriverSpec{position, std::move(label), *function};
}

DriverSpec record_count_driver() { return DriverSpec{std::nullopt, "count(*)", DriverFunction::Count}; }

namespace {

// Filter names: trimmed, blank names left out, ASCII-lower-cased.
std::set<std::string> lowercase_filter_names(std::span<const std::string> names) {
  std::set<std::string> out;
  for (const std::string& name : names) {
    std::string_view trimmed = base::trim(name);
    if (!trimmed.empty()) out.insert(base::ascii_lower(trimmed));
  }
  return out;
}

// True when the set holds the label (ASCII-lower-cased) or, for a function form, its argument.
bool name_in_set_ignore_case(std::string_view label, const std::set<std::string>& names) {
  if (names.count(base::ascii_lower(label)) != 0) return true;
  if (auto call = split_function_call(label)) return names.count(base::ascii_lower(call->second)) != 0;
  return false;
}

// Removes the drivers the set names / keeps only those it names; order is kept.
void drop_named_columns(std::vector<DriverSpec>& specs, const std::set<std::string>& names) {
  std::erase_if(specs, [&](const DriverSpec& s) { return name_in_set_ignore_case(s.label, names); });
}

void keep_named_columns(std::vector<DriverSpec>& specs, const std::set<std::string>& names) {
  std::erase_if(specs, [&](const DriverSpec& s) { return !name_in_set_ignore_case(s.label, names); });
}

}  // namespace

std::vector<DriverSpec> filter_driver_specs(std::vector<DriverSpec> specs,
                                            std::span<const std::string> include,
                                            std::span<const std::string> exclude) {
  if (!include.empty()) {
    // A list of blank names gives an empty set, which filters nothing.
    std::set<std::string> names = lowercase_filter_names(include);
    if (!names.empty()) keep_named_columns(specs, names);
  }
  if (!exclude.empty()) drop_named_columns(specs, lowercase_filter_names(exclude));
  return specs;
}

std::vector<DriverSpec> dedupe_driver_specs(std::vector<DriverSpec> specs) {
  std::unordered_set<std::string> seen;
  // A bare column and "sum()" of it are two labels for one driver. Kept twice, the regression
  // would hold the same column twice (an exactly singular system) and the heuristic would
  // share the change over both.
  std::set<std::pair<size_t, DriverFunction>> aggregations;
  std::vector<DriverSpec> out;
  out.reserve(specs.size());
  for (DriverSpec& s : specs) {
    if (s.column && !aggregations.emplace(*s.column, s.function).second) continue;
    if (seen.insert(s.label).second) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tallowmere::drivers
