#include "factor_cli/investigate/dimensions.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <unordered_map>

#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/sort.h"
#include "base/utf8.h"
#include "factor_cli/inputs/columns.h"
#include "factor_cli/inputs/csv_frame.h"

namespace tallowmere::investigate {

namespace {

// Detection looks at this many data rows of each file.
constexpr size_t kDetectionRows = 300;
// Distinct values counted per column at most.
constexpr size_t kMaxDistinct = 256;

bool is_json_path(const std::string& path) {
  std::string ext = base::decode_utf8_lossy(std::filesystem::path(path).extension().native());
  return base::equals_ignore_ascii_case(ext, ".json");
}

struct ValueStats {
  uint64_t count = 0;
  double metric_sum = 0.0;
};

struct ColumnStats {
  uint64_t n = 0;
  uint64_t numeric = 0;
  uint64_t dates = 0;
  std::unordered_map<std::string, ValueStats> values;
  double metric_total = 0.0;
};

void accumulate(ColumnStats& stats, const inputs::CsvFrame& frame, size_t column,
                std::optional<size_t> metric_column) {
  for (size_t r = 0; r < frame.row_count(); ++r) {
    const inputs::CsvFrame::Row row = frame.row(r);
    std::string_view cell = base::trim(row[column]);
    // A missing-value marker ("NA", "NULL", ...) is no value, as an empty cell is: a column of
    // numbers with gaps written NA is no dimension.
    if (inputs::is_missing_cell(cell)) continue;
    ++stats.n;
    if (inputs::parse_number_cell(cell)) ++stats.numeric;
    if (inputs::parse_date_cell(cell)) ++stats.dates;
    ValueStats& value = stats.values[std::string(cell)];
    ++value.count;
    if (metric_column) {
      if (std::optional<double> m = inputs::parse_number_cell(base::trim(row[*metric_column]))) {
        value.metric_sum += std::fabs(*m);
        stats.metric_total += std::fabs(*m);
      }
    }
  }
}

// Whether a column's cells look like a grouping dimension.
bool looks_categorical(const ColumnStats& s) {
  const double n = static_cast<double>(s.n);
  const size_t d = std::min(s.values.size(), kMaxDistinct);
  const double ratio = static_cast<double>(d) / n;
  const double numeric_share = static_cast<double>(s.numeric) / n;
  const double date_share = static_cast<double>(s.dates) / n;

  std::vector<uint64_t> counts;
  std::vector<double> sums;
  counts.reserve(s.values.size());
  sums.reserve(s.values.size());
  for (const auto& [value, stats] : s.values) {
    counts.push_back(stats.count);
    sums.push_back(stats.metric_sum);
  }
  std::sort(counts.begin(), counts.end(), std::greater<>());
  base::stable_sort_by_float_key(
      sums, [](double v) { return v; }, base::SortOrder::Descending);
  uint64_t top5_count = 0;
  double top5_sum = 0.0;
  for (size_t i = 0; i < std::min<size_t>(5, counts.size()); ++i) {
    top5_count += counts[i];
    top5_sum += sums[i];
  }
  const double top1_count_share = counts.empty() ? 0.0 : static_cast<double>(counts[0]) / n;
  const double top5_count_share = static_cast<double>(top5_count) / n;
  const bool has_metric_total = s.metric_total > 0;
  const bool top1_metric = has_metric_total && !sums.empty() && sums[0] / s.metric_total >= 0.12;
  const bool top5_metric = has_metric_total && top5_sum / s.metric_total >= 0.4;

  if (!(date_share < 0.8)) return false;
  if (!(numeric_share < 0.9 || (d >= 1 && d <= 20 && ratio <= 0.2))) return false;
  return top1_count_share >= 0.12 || top5_count_share >= 0.35 || top1_metric || top5_metric || d < 64 ||
         ratio < 0.35;
}

InvestigateDimensions detect_csv_dimensions(const options::InvestigateArgs& settings,
                                            const std::string& base_path, const std::string& new_path) {
  auto frame = [](const std::string& path) {
    return base::naming_memory_while_reading(path,
                                             [&] { return inputs::read_csv_frame(path, kDetectionRows); });
  };
  const inputs::CsvFrame base_frame = frame(base_path);
  const inputs::CsvFrame new_frame = frame(new_path);
  std::optional<size_t> base_metric, new_metric;
  if (settings.metric) {
    base_metric = inputs::find_header_ignore_case(base_frame.headers(), *settings.metric);
    new_metric = inputs::find_header_ignore_case(new_frame.headers(), *settings.metric);
  }

  std::vector<std::string> kept;
  const inputs::HeaderIndex base_index(base_frame.headers());
  const inputs::HeaderIndex new_index(new_frame.headers());
  for (const std::string& name : base_frame.headers()) {
    if (settings.metric && base::equals_ignore_ascii_case(name, *settings.metric)) continue;
    if (inputs::is_id_like_column(name)) continue;
    // The first header equal up to ASCII case, in each file (so also in the base file itself).
    std::optional<size_t> base_column = base_index.find_ignore_case(name);
    std::optional<size_t> new_column = new_index.find_ignore_case(name);
    if (!base_column || !new_column) continue;
    ColumnStats stats;
    accumulate(stats, base_frame, *base_column, base_metric);
    accumulate(stats, new_frame, *new_column, new_metric);
    if (stats.n == 0) continue;
    if (looks_categorical(stats)) kept.push_back(name);
  }
  if (kept.empty()) {
    throw base::Error("could not auto-detect categorical dimensions from CSVs; pass --dimensions explicitly");
  }
  InvestigateDimensions out;
  out.top = kept.front();
  out.drill = settings.drill_fields.empty() ? std::vector<std::string>(kept.begin() + 1, kept.end())
                                            : settings.drill_fields;
  return out;
}

std::vector<std::string> rest_of(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  return std::vector<std::string>(names.begin() + 1, names.end());
}

}  // namespace

bool check_input_kinds(const std::string& base, const std::string& new_) {
  const bool base_json = is_json_path(base);
  const bool new_json = is_json_path(new_);
  if (base_json != new_json)
    throw base::Error("--base/--new must both be JSON artifacts or both be CSV datasets");
  return !base_json;
}

InvestigateDimensions resolve_investigate_dimensions(const options::InvestigateArgs& settings,
                                                     const std::string& base, const std::string& new_,
                                                     bool is_csv,
                                                     const analysis::ReportContents* base_artifact,
                                                     const analysis::ReportContents* new_artifact) {
  const std::vector<std::string>& dims = settings.dimensions;
  const std::vector<std::string>& drill_fields = settings.drill_fields;
  if (is_csv) {
    if (!dims.empty()) return {dims.front(), drill_fields.empty() ? rest_of(dims) : drill_fields};
    return detect_csv_dimensions(settings, base, new_);
  }

  std::optional<std::string> base_group = base_artifact ? base_artifact->grouping() : std::nullopt;
  std::optional<std::string> new_group = new_artifact ? new_artifact->grouping() : std::nullopt;
  std::optional<std::string> grouping;
  if (base_group && new_group) {
    if (*base_group != *new_group) {
      throw base::Error(base::fmt("base/new artifacts use different group_by dimensions ('{}' vs '{}')",
                                  *base_group, *new_group));
    }
    grouping = base_group;
  } else if (base_group) {
    grouping = base_group;
  } else if (new_group) {
    grouping = new_group;
  }

  std::string top;
  if (grouping) {
    if (!dims.empty() && !base::equals_ignore_ascii_case(dims.front(), *grouping)) {
      throw base::Error(
          base::fmt("for JSON artifacts, --dimensions must match artifact grouping '{}' (got '{}')",
                    *grouping, dims.front()));
    }
    top = *grouping;
  } else if (!dims.empty()) {
    top = dims.front();
  } else {
    throw base::Error("could not infer grouping dimension from artifact JSON; pass --dimensions explicitly");
  }
  return {top, drill_fields.empty() ? rest_of(dims) : drill_fields};
}

std::vector<std::string> ordered_unique_dimensions(const std::string& first,
                                                   const std::vector<std::string>& rest) {
  std::vector<std::string> out{first};
  for (const std::string& name : rest) {
    bool seen = std::any_of(out.begin(), out.end(), [&](const std::string& taken) {
      return base::equals_ignore_ascii_case(taken, name);
    });
    if (!seen) out.push_back(name);
  }
  return out;
}

}  // namespace tallowmere::investigate
