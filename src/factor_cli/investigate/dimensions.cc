#include "factor_cli/investigate/dimensions.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <unordered_map>

#include "base/csv.h"
#include "base/csv_chunks.h"
#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/sort.h"
#include "base/threads.h"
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

// The values of one column in one file, as far as telling one from several: the first value
// (trimmed, a missing-value marker being no value) and whether another one differs from it.
struct OneValue {
  std::optional<std::string> first;
  bool several = false;

  void add(std::string_view cell) {
    if (several) return;
    if (!first) {
      first.emplace(cell);
    } else if (*first != cell) {
      several = true;
    }
  }
  // This file's values followed by `later`'s, which come after them in the file.
  void add(const OneValue& later) {
    if (later.several) {
      several = true;
    } else if (later.first) {
      add(*later.first);
    }
  }
};

// Adds a column's cells in one file to its statistics; returns what the file's rows hold.
OneValue accumulate(ColumnStats& stats, const inputs::CsvFrame& frame, size_t column,
                    std::optional<size_t> metric_column) {
  OneValue held;
  for (size_t r = 0; r < frame.row_count(); ++r) {
    const inputs::CsvFrame::Row row = frame.row(r);
    std::string_view cell = base::trim(row[column]);
    // A missing-value marker ("NA", "NULL", ...) is no value, as an empty cell is: a column of
    // numbers with gaps written NA is no dimension.
    if (inputs::is_missing_cell(cell)) continue;
    held.add(cell);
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
  return held;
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

// What the columns hold over the whole file at `path`, read on every core (base/csv_chunks.h), the
// chunks' findings added in file order.
std::vector<OneValue> whole_file_values(const std::string& path, const std::vector<size_t>& columns) {
  // A bad TALLOWMERE_THREADS: this look reads on one thread, and the first analysis reports it.
  base::CsvChunks chunks(base::CsvReader(path), base::configured_threads_or_one());
  std::vector<std::vector<OneValue>> found(chunks.slots());
  std::vector<OneValue> held(columns.size());
  chunks.run(
      [&](size_t, size_t slot, base::CsvPieceReader& records) {
        std::vector<OneValue>& mine = found[slot];
        mine.assign(columns.size(), OneValue{});
        while (const base::CsvRecord* record = records.next()) {
          for (size_t i = 0; i < columns.size(); ++i) {
            std::string_view cell = base::trim(record->get_or_empty(columns[i]));
            if (!inputs::is_missing_cell(cell)) mine[i].add(cell);
          }
        }
      },
      [&](size_t slot) {
        for (size_t i = 0; i < columns.size(); ++i) held[i].add(found[slot][i]);
      });
  return held;
}

// A column that passed the tests of a dimension, in header order, and where it stands in each file.
struct KeptColumn {
  std::string name;
  size_t base_column = 0;
  size_t new_column = 0;
  // It held one value (or none) in each file's rows read: a year of a yearly panel, a currency
  // of one country. Grouped by it, a comparison only sets one whole snapshot against the other.
  bool one_value_each = false;
};

// Drops the columns that hold one value in each whole file. A file read to its end within the
// detection's rows has shown it already; a longer one is read once more for these columns, so
// that a file sorted by region, whose first rows all say North, keeps its region. A file that
// cannot be read to its end keeps them: the comparisons report its error.
void drop_one_value_columns(std::vector<KeptColumn>& kept, const std::string& base_path,
                            const std::string& new_path, bool base_read_whole, bool new_read_whole) {
  std::vector<size_t> base_columns, new_columns;
  for (const KeptColumn& c : kept) {
    if (!c.one_value_each) continue;
    base_columns.push_back(c.base_column);
    new_columns.push_back(c.new_column);
  }
  if (base_columns.empty()) return;
  auto one_value = [](const std::string& path, bool read_whole, const std::vector<size_t>& columns) {
    std::vector<bool> one(columns.size(), true);
    if (read_whole) return one;
    try {
      const std::vector<OneValue> held = whole_file_values(path, columns);
      for (size_t i = 0; i < columns.size(); ++i) one[i] = !held[i].several;
    } catch (const base::Error&) {
      one.assign(columns.size(), false);
    }
    return one;
  };
  const std::vector<bool> base_one = one_value(base_path, base_read_whole, base_columns);
  const std::vector<bool> new_one = new_path == base_path && new_columns == base_columns
                                        ? base_one
                                        : one_value(new_path, new_read_whole, new_columns);
  std::vector<KeptColumn> still;
  size_t i = 0;
  for (KeptColumn& c : kept) {
    if (c.one_value_each) {
      const bool one_each = base_one[i] && new_one[i];
      ++i;
      if (one_each) continue;
    }
    still.push_back(std::move(c));
  }
  kept = std::move(still);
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

  std::vector<KeptColumn> kept;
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
    const OneValue in_base = accumulate(stats, base_frame, *base_column, base_metric);
    const OneValue in_new = accumulate(stats, new_frame, *new_column, new_metric);
    if (stats.n == 0) continue;
    if (looks_categorical(stats)) {
      kept.push_back(KeptColumn{.name = name,
                                .base_column = *base_column,
                                .new_column = *new_column,
                                .one_value_each = !in_base.several && !in_new.several});
    }
  }
  drop_one_value_columns(kept, base_path, new_path, base_frame.row_count() < kDetectionRows,
                         new_frame.row_count() < kDetectionRows);
  if (kept.empty()) {
    throw base::Error("could not auto-detect categorical dimensions from CSVs; pass --dimensions explicitly");
  }
  InvestigateDimensions out;
  out.top = kept.front().name;
  if (settings.drill_fields.empty()) {
    for (size_t i = 1; i < kept.size(); ++i) out.drill.push_back(kept[i].name);
  } else {
    out.drill = settings.drill_fields;
  }
  // The columns detection chose that the run groups by, unless the user names one as a drill field.
  for (const std::string& name : ordered_unique_dimensions(out.top, out.drill)) {
    const bool named =
        std::any_of(settings.drill_fields.begin(), settings.drill_fields.end(),
                    [&](const std::string& f) { return base::equals_ignore_ascii_case(f, name); });
    if (!named) out.detected.push_back(name);
  }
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
    if (!dims.empty()) return {dims.front(), drill_fields.empty() ? rest_of(dims) : drill_fields, {}};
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
  return {top, drill_fields.empty() ? rest_of(dims) : drill_fields, {}};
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
