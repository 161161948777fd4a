#include "factor_cli/suggest/suggest_profile.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "base/fmt.h"
#include "base/format.h"
#include "base/sort.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/inputs/columns.h"
#include "factor_cli/inputs/csv_frame.h"
#include "factor_cli/options/value_sets.h"

namespace tallowmere::suggest {

namespace {

constexpr uint64_t kLcgMultiplier = 6364136223846793005ULL;

// Roles, as the reports write them.
constexpr std::string_view kRoleDate = "date";
constexpr std::string_view kRoleDimension = "dimension";
constexpr std::string_view kRoleMetric = "metric";
constexpr std::string_view kRoleNumericOther = "numeric_other";
constexpr std::string_view kRoleTextOther = "text_other";

using base::contains;
using base::contains_any;

void copy_record(std::vector<std::string>& slot, const base::CsvRecord& record) {
  slot.resize(record.size());
  for (size_t i = 0; i < record.size(); ++i) slot[i].assign(record[i]);
}

// The counters of one column over the sample. The texts are views into the sample's records,
// which outlive the counting.
struct ColumnCounts {
  explicit ColumnCounts(uint64_t records) : numbering(records) {}

  uint64_t non_empty = 0;
  uint64_t numeric = 0;
  uint64_t whole = 0;  // of the numeric cells, those holding whole numbers
  uint64_t date = 0;
  std::unordered_set<std::string_view> distinct;
  std::unordered_map<std::string_view, uint64_t> value_counts;
  inputs::RecordNumbering numbering;
};

void count_cell(ColumnCounts& counts, std::string_view raw) {
  std::string_view text = base::trim(raw);
  // A missing-value marker ("NA", "NULL", ...) fills nothing, as an empty cell does.
  if (inputs::is_missing_cell(text)) return;
  ++counts.non_empty;
  if (std::optional<double> v = inputs::parse_number_cell(text)) {
    ++counts.numeric;
    if (inputs::is_whole_number(*v)) ++counts.whole;
    counts.numbering.add_number(*v);
  } else {
    counts.numbering.add_other();
  }
  if (inputs::parse_date_cell(text)) ++counts.date;
  // Both caps freeze their container: which texts get in depends on the sample order.
  if (counts.distinct.size() < kSuggestDistinctCap) counts.distinct.insert(text);
  if (counts.value_counts.size() < kSuggestValueCountCap) {
    ++counts.value_counts[text];
  } else if (auto it = counts.value_counts.find(text); it != counts.value_counts.end()) {
    ++it->second;
  }
}

// The five most frequent texts: count descending, then text in ascending byte order. The order
// is total, so the map's iteration order never shows.
std::vector<std::pair<std::string, uint64_t>> top_values_of(const ColumnCounts& counts) {
  std::vector<std::pair<std::string_view, uint64_t>> pairs(counts.value_counts.begin(),
                                                           counts.value_counts.end());
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::vector<std::pair<std::string, uint64_t>> top;
  for (size_t i = 0; i < pairs.size() && i < kSuggestTopValues; ++i) {
    top.emplace_back(std::string(pairs[i].first), pairs[i].second);
  }
  return top;
}

double ratio_of(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

uint64_t distance_from_twelve(uint64_t distinct) { return distinct >= 12 ? distinct - 12 : 12 - distinct; }

// Each name once: the profile names columns, and a name held by two header fields always means
// the first of them, so a second entry would only make analyze measure that column twice. The
// slot goes to the next candidate.
std::vector<std::string> names_of(const std::vector<const ColumnProfile*>& candidates, size_t limit) {
  std::vector<std::string> names;
  for (size_t i = 0; i < candidates.size() && names.size() < limit; ++i) {
    if (std::find(names.begin(), names.end(), candidates[i]->name) == names.end()) {
      names.push_back(candidates[i]->name);
    }
  }
  return names;
}

std::vector<const ColumnProfile*> with_role(const std::vector<ColumnProfile>& columns,
                                            std::string_view role) {
  std::vector<const ColumnProfile*> out;
  for (const ColumnProfile& c : columns) {
    if (c.inferred_role == role) out.push_back(&c);
  }
  return out;
}

}  // namespace

SuggestSample draw_suggest_sample(base::CsvReader& reader, size_t sample_rows, options::SampleMode mode,
                                  uint64_t seed) {
  SuggestSample sample;
  const base::CsvRecord& header = reader.header();
  if (header.empty()) throw base::Error("input CSV has no columns");
  sample.header = header.to_strings();
  // The sample grows as records come, so a huge --sample-rows on a small file costs nothing.
  if (mode == options::SampleMode::Head) {
    while (sample.records.size() < sample_rows) {
      const base::CsvRecord* record = reader.next();
      if (record == nullptr) break;
      sample.records.emplace_back();
      copy_record(sample.records.back(), *record);
    }
    return sample;
  }
  uint64_t state = seed;
  uint64_t n = 0;
  while (const base::CsvRecord* record = reader.next()) {
    ++n;
    if (sample.records.size() < sample_rows) {
      sample.records.emplace_back();
      copy_record(sample.records.back(), *record);
      continue;
    }
    state = state * kLcgMultiplier + 1;  // unsigned: wraps modulo 2^64
    uint64_t j = state % n;
    if (j < sample_rows) copy_record(sample.records[j], *record);
  }
  return sample;
}

std::string infer_column_role(std::string_view lower_name, double fill_pct, uint64_t distinct_count,
                              double numeric_ratio, double date_ratio, ColumnTraits traits) {
  const std::string_view n = lower_name;
  const bool numeric = numeric_ratio >= 0.85;
  if (date_ratio >= 0.9 || n == "date" || n.ends_with("_date") || contains(n, "timestamp")) {
    return std::string(kRoleDate);
  }
  // Numeric codes with a categorical name are groupings, even when the name looks like an id.
  if (numeric && fill_pct >= 20 && distinct_count <= 20 &&
      contains_any(n, {"tier", "plan", "flag", "status", "bucket", "class"})) {
    return std::string(kRoleDimension);
  }
  // Identifiers, and links besides (a page's address is no grouping either: suggest's own
  // addition to the identifier rule).
  if (traits.identifier || n.ends_with("_url"))
    return std::string(numeric ? kRoleNumericOther : kRoleTextOther);
  // A year or a month is when a record happened: not a metric to sum, nor a dimension (analyze
  // groups by text columns only).
  if (numeric && traits.calendar_part) return std::string(kRoleNumericOther);
  const bool uri = n.ends_with("_uri");
  if (numeric && !uri) return std::string(kRoleMetric);
  if (fill_pct >= 20 && distinct_count >= 2 && distinct_count <= 80 && !uri && !traits.key)
    return std::string(kRoleDimension);
  return std::string(numeric ? kRoleNumericOther : kRoleTextOther);
}

namespace {

// Each column's profile and role from its counters over the sample, in header order; `identifiers`
// receives which columns are identifiers (by name, or by numbers running 1..n).
std::vector<ColumnProfile> profile_columns(const SuggestSample& sample, std::vector<bool>& identifiers) {
  const size_t width = sample.header.size();
  std::vector<ColumnCounts> counts(width, ColumnCounts(sample.records.size()));
  for (const std::vector<std::string>& record : sample.records) {
    for (size_t i = 0; i < width; ++i) count_cell(counts[i], record.at(i));
  }
  const double sampled = static_cast<double>(sample.records.size());
  std::vector<ColumnProfile> columns;
  identifiers.assign(width, false);
  for (size_t i = 0; i < width; ++i) {
    const ColumnCounts& c = counts[i];
    ColumnProfile p;
    p.name = sample.header[i];
    p.non_empty = c.non_empty;
    p.fill_pct = static_cast<double>(c.non_empty) / sampled * 100.0;
    p.distinct_count = c.distinct.size();
    p.numeric_ratio = ratio_of(c.numeric, c.non_empty);
    p.date_ratio = ratio_of(c.date, c.non_empty);
    const ColumnTraits traits{
        .identifier = inputs::is_identifier_column(p.name, c.numbering),
        .key = inputs::holds_one_record_per_value(c.non_empty, p.distinct_count),
        .calendar_part = inputs::holds_calendar_parts(p.name, c.numeric, c.whole),
    };
    identifiers[i] = traits.identifier;
    p.inferred_role = infer_column_role(base::to_lower(p.name), p.fill_pct, p.distinct_count, p.numeric_ratio,
                                        p.date_ratio, traits);
    p.top_values = top_values_of(c);
    columns.push_back(std::move(p));
  }
  return columns;
}

// The suggested group-by columns, metrics, rank metric and date column, from the columns' roles.
void suggest_from_roles(SuggestReport& report, const options::AnalyzeSuggestArgs& args) {
  // Dimensions closest to a dozen values first, then the better filled; ties keep header order.
  std::vector<const ColumnProfile*> dimensions = with_role(report.columns, kRoleDimension);
  std::stable_sort(dimensions.begin(), dimensions.end(), [](const ColumnProfile* a, const ColumnProfile* b) {
    uint64_t da = distance_from_twelve(a->distinct_count), db = distance_from_twelve(b->distinct_count);
    if (da != db) return da < db;
    return base::float_key_before(a->fill_pct, b->fill_pct, base::SortOrder::Descending);
  });
  report.suggested_group_by = names_of(dimensions, args.auto_group_k);

  // Metrics with a business-measure name first, then the better filled; ties keep header order.
  std::vector<const ColumnProfile*> metrics = with_role(report.columns, kRoleMetric);
  std::stable_sort(metrics.begin(), metrics.end(), [](const ColumnProfile* a, const ColumnProfile* b) {
    int pa = inputs::metric_name_priority(a->name), pb = inputs::metric_name_priority(b->name);
    if (pa != pb) return pa > pb;
    return a->non_empty > b->non_empty;
  });
  report.suggested_metrics = names_of(metrics, args.max_metrics);
  if (!report.suggested_metrics.empty()) report.suggested_rank_by = report.suggested_metrics.front();

  // The best-filled date column; among equals the last one in header order.
  const ColumnProfile* date = nullptr;
  for (const ColumnProfile& c : report.columns) {
    if (c.inferred_role == kRoleDate && (date == nullptr || c.fill_pct >= date->fill_pct)) date = &c;
  }
  if (date != nullptr) report.suggested_date_column = date->name;
}

// What the user should know of the suggestions: none found, identifiers left out, sparse dimensions.
void add_warnings(SuggestReport& report, const std::vector<bool>& identifiers) {
  if (report.suggested_group_by.empty()) {
    report.warnings.emplace_back("No strong dimension columns detected. Pass --group-by manually.");
  }
  if (report.suggested_metrics.empty()) {
    report.warnings.emplace_back("No strong metric columns detected. Pass --metrics manually.");
  }
  // Named whatever role the column got: a numeric plan_id grouping is still an identifier.
  for (size_t i = 0; i < report.columns.size(); ++i) {
    const ColumnProfile& c = report.columns[i];
    if (identifiers[i] && c.fill_pct >= 20) {
      report.warnings.push_back(
          base::fmt("Identifier-like column '{}' was excluded from suggestions.", c.name));
    }
  }
  for (const ColumnProfile& c : report.columns) {
    if (c.inferred_role == kRoleDimension && c.fill_pct < 30) {
      report.warnings.push_back(
          base::fmt("Dimension '{}' has low fill rate ({}%).", c.name, base::format_fixed(c.fill_pct, 1)));
    }
  }
}

}  // namespace

SuggestReport build_suggest_report(const SuggestSample& sample, const options::AnalyzeSuggestArgs& args) {
  if (sample.records.empty()) throw base::Error("input CSV has no rows");
  SuggestReport report;
  report.input = base::decode_utf8_lossy(args.input);
  report.sampled_rows = sample.records.size();
  report.sample_mode = std::string(options::name(args.sample_mode));
  report.sample_seed = args.sample_seed;
  report.profile_name = args.profile_name;
  std::vector<bool> identifiers;
  report.columns = profile_columns(sample, identifiers);
  suggest_from_roles(report, args);
  add_warnings(report, identifiers);
  return report;
}

SuggestReport profile_suggest_input(const options::AnalyzeSuggestArgs& args) {
  SuggestSample sample;
  {
    // The reader is closed before anything is written.
    base::CsvReader reader{std::filesystem::path(args.input)};
    sample = draw_suggest_sample(reader, args.sample_rows, args.sample_mode, args.sample_seed);
  }
  return build_suggest_report(sample, args);
}

}  // namespace tallowmere::suggest
