/*
 * Merges one investigation configuration entry into the command-line options and normalises the
 * two column-name lists. resolve_investigate_settings looks up the entry for the arguments and, if
 * one is found, hands both to merge_investigate_config. Whether or not an entry was found, it then
 * runs normalize_names on dimensions and drill_fields. The merge copies a configured value only
 * into a field that is unset: an absent optional, a blank question, an empty list, or a value
 * equal to the default of a default-constructed InvestigateArgs. Each kind of field has its own
 * small helper. Configured enumeration texts are converted by matching them against
 * options::value_names, and the first text that matches no name throws.
 */
#include "factor_cli/inputs/investigate_settings.h"

#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

#include "base/error.h"
#include "base/fmt.h"
#include "base/utf8.h"

namespace tallowmere::inputs {

namespace {

// The comparison against a decimal default is absolute. For a default of 2 or more the
// neighbouring doubles lie further apart than this, so only the default itself counts as unset.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// The configuration's text for a value set: trimmed, A-Z folded, then matched exactly against the
// member names (the mode also reads "-" as "_"). The message quotes the text as configured.
template <class E>
E convert_choice(const std::string& configured, std::string_view message_pattern,
                 bool dashes_as_underscores = false) {
  // For the mode, " Concentration-Drivers " becomes "concentration_drivers" here and in the loop
  // below. Other sets keep their dashes, so "b-oth" matches nothing.
  std::string key = base::ascii_lower(base::trim(configured));
  if (dashes_as_underscores) {
    for (char& c : key) {
      if (c == '-') c = '_';
    }
  }
  // The cast assumes that the i-th name belongs to the enumerator whose value is i.
  const auto names = options::value_names<E>();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<E>(i);
  }
  // The message quotes the untrimmed configured text, so " allow " is shown with its spaces.
  throw base::Error(base::fmt(message_pattern, configured));
}

template <class T>
void take_if_absent(std::optional<T>& field, const std::optional<T>& configured) {
  // Any value given on the command line wins, even an empty string or path.
  if (!field && configured) field = configured;
}

template <class T>
void take_if_equal(T& field, T default_value, const std::optional<T>& configured) {
  // A flag is replaced only while it is false, its default. This is why the configuration can
  // switch a flag on but never off again.
  if (field == default_value && configured) field = *configured;
}

void take_if_near(double& field, double default_value, const std::optional<double>& configured) {
  // A NaN never counts as unset: the comparison is false for it.
  if (std::fabs(field - default_value) <= kEpsilon && configured) field = *configured;
}

template <class E>
void convert_if_default(E& field, E default_value, const std::optional<std::string>& configured,
                        std::string_view message_pattern) {
  // Only the configured text of a field still at its default is parsed. Nonsense configured for a
  // field set away from its default is never looked at and never fails.
  if (field == default_value && configured) field = convert_choice<E>(*configured, message_pattern);
}

template <class E>
void convert_if_absent(std::optional<E>& field, const std::optional<std::string>& configured,
                       std::string_view message_pattern) {
  if (!field && configured) field = convert_choice<E>(*configured, message_pattern);
}

}  // namespace

// Output keeps each name's trimmed spelling from its first occurrence. For example, {"Region",
// "region", " REGION "} gives {"Region"}.
std::vector<std::string> normalize_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& name : names) {
    std::string_view trimmed = base::trim(name);
    if (trimmed.empty()) continue;
    // The set keys on the ASCII-lowercased name, and insert's second member is false for a repeat,
    // which is then skipped.
    if (!seen.insert(base::ascii_lower(trimmed)).second) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

options::InvestigateArgs merge_investigate_config(options::InvestigateArgs a,
                                                  const InvestigateConfigEntry& e) {
  // A default-constructed InvestigateArgs supplies the value each helper compares against to
  // decide "unset".
  const options::InvestigateArgs d;  // the defaults of every option

  // The fields in the order of the options, so that of several unusable texts the first one in
  // that order is reported.
  if (base::trim(a.question).empty() && e.question) a.question = *e.question;
  if (!a.mode && e.mode) {
    a.mode =
        convert_choice<options::InvestigateMode>(*e.mode,
                                                 "invalid investigate mode '{}'; expected one of: "
                                                 "change_drivers, concentration_drivers, compare_snapshots, "
                                                 "recommend_next",
                                                 true);
  }
  take_if_absent(a.base, e.base);
  take_if_absent(a.new_, e.new_);
  take_if_absent(a.postgres_url, e.postgres_url);
  convert_if_default(a.postgres_ssl_mode, d.postgres_ssl_mode, e.postgres_ssl_mode,
                     "invalid postgres ssl mode '{}'; expected disable, prefer, or require");
  take_if_absent(a.postgres_ca_file, e.postgres_ca_file);
  take_if_absent(a.query, e.query);
  take_if_absent(a.query_file, e.query_file);
  take_if_absent(a.metric, e.metric);
  take_if_absent(a.date_column, e.date_column);
  convert_if_absent(a.time_grain, e.time_grain,
                    "invalid time grain '{}'; expected day, week, month, or year");
  convert_if_absent(a.period, e.period, "invalid period '{}'; expected current, previous, or last");
  take_if_absent(a.anchor_date, e.anchor_date);
  take_if_absent(a.current_start, e.current_start);
  take_if_absent(a.current_end, e.current_end);
  take_if_absent(a.previous_start, e.previous_start);
  take_if_absent(a.previous_end, e.previous_end);
  // A list counts as set as soon as it holds an entry, even a blank one.
  if (a.dimensions.empty() && e.dimensions) a.dimensions = *e.dimensions;
  if (a.drill_fields.empty() && e.drill_fields) a.drill_fields = *e.drill_fields;
  take_if_equal(a.max_depth, d.max_depth, e.max_depth);
  take_if_equal(a.max_branches, d.max_branches, e.max_branches);
  take_if_near(a.min_contribution, d.min_contribution, e.min_contribution);
  take_if_near(a.min_delta_abs, d.min_delta_abs, e.min_delta_abs);
  take_if_near(a.min_score_improvement, d.min_score_improvement, e.min_score_improvement);
  take_if_equal(a.min_slice_rows, d.min_slice_rows, e.min_slice_rows);
  take_if_equal(a.top_movers, d.top_movers, e.top_movers);
  convert_if_default(a.planner, d.planner, e.planner, "invalid planner '{}'; expected deterministic or llm");
  convert_if_default(a.planner_backend, d.planner_backend, e.planner_backend,
                     "invalid planner backend '{}'; expected local or bedrock");
  take_if_absent(a.planner_model, e.planner_model);
  take_if_equal(a.verbose, d.verbose, e.verbose);
  take_if_equal(a.trace, d.trace, e.trace);
  convert_if_default(a.output_format, d.output_format, e.output_format,
                     "invalid investigate output format '{}'; expected md, json, or both");
  take_if_absent(a.out, e.out);
  return a;
}

options::InvestigateArgs resolve_investigate_settings(options::InvestigateArgs args) {
  // Without an entry the arguments pass through as given, apart from the two list normalisations
  // below.
  if (std::optional<InvestigateConfigEntry> entry = find_investigate_config_entry(args)) {
    args = merge_investigate_config(std::move(args), *entry);
  }
  // Normalisation runs after the merge, so configured lists are trimmed and deduplicated too.
  args.dimensions = normalize_names(args.dimensions);
  args.drill_fields = normalize_names(args.drill_fields);
  return args;
}

}  // namespace tallowmere::inputs
