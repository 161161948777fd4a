/*
 * Picks grouping and metric columns by reading the head of a CSV file, and finds named columns in
 * its header. `GroupColumnScan` and `MetricColumnScan` are each built from the header, fed one
 * record at a time through `add`, and then read by `choose` (and `keys` for groups), which filter
 * and rank the counted columns. The detect functions open the file, skip its header record and
 * feed at most 2000 or 1500 data records. The `analysis_*` functions use the user's named columns
 * when there are any, else detection, and throw `base::Error` when nothing is left.
 */
#include "factor_cli/analysis/detect.h"

#include <algorithm>
#include <unordered_set>

#include "base/check.h"
#include "base/csv.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/inputs/columns.h"
#include "factor_cli/inputs/csv_frame.h"

namespace tallowmere::analysis {

namespace {

// How many data records of the head the detections read (see the header).
constexpr std::size_t kGroupDetectionRecords = 2000;
// Also passed to each column's `inputs::RecordNumbering`, which sees at most this many records.
constexpr std::size_t kMetricDetectionRecords = 1500;

// More distinct values than this disqualify a grouping column, so counting stops there.
constexpr std::size_t kMaxGroupValues = 60;

}  // namespace

GroupColumnScan::GroupColumnScan(const std::vector<std::string>& header) {
  // Columns of the same name share one entry, that of the name's first position.
  const inputs::HeaderIndex index(header);
  column_of_.reserve(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) {
    // `header[i]` is itself in the header, so the lookup finds a position: the first one with that
    // name. For the header {a, b, a}, `column_of_` becomes {0, 1, 0} and `columns_` holds two
    // entries.
    const std::size_t first = index.find(header[i]).value();
    if (first == i) {
      column_of_.push_back(columns_.size());
      columns_.push_back(Column{.name = header[i], .non_empty = 0, .values = {}});
    } else {
      column_of_.push_back(column_of_[first]);
    }
  }
}

// Every header position feeds its shared entry. With a name at two positions and both cells
// filled, that entry's `non_empty` grows by 2 per record, so it can exceed `records_`.
void GroupColumnScan::add(std::span<const std::string_view> record) {
  ++records_;
  for (std::size_t i = 0; i < column_of_.size(); ++i) {
    std::string_view cell = base::trim(base::field_or_empty(record, i));
    // A missing-value marker ("NA", "NULL", ...) is no value, as an empty cell is.
    if (inputs::is_missing_cell(cell)) continue;
    Column& column = columns_[column_of_[i]];
    ++column.non_empty;
    // The plain decimal form: "$1,200" is text here, "1200" and "-3.5" are numbers.
    if (base::parse_decimal(cell)) continue;
    // Values are still added while there are 60, so the set can reach 61. That is one past the
    // limit, which is enough for `groups` to reject the column. The cap keeps the search below
    // short.
    if (column.values.size() > kMaxGroupValues) continue;
    if (std::find(column.values.begin(), column.values.end(), cell) == column.values.end()) {
      column.values.emplace_back(cell);
    }
  }
}

// Example: with 2000 records, 400 filled cells give exactly 0.2 and fail, while 401 pass. Zero
// records never reaches the division, because an empty value set already fails the distinct check.
bool GroupColumnScan::Column::groups(std::size_t records) const {
  std::size_t distinct = values.size();
  if (distinct < 2 || distinct > kMaxGroupValues) return false;
  // Strictly more than a fifth of the records scanned must have a value.
  if (!(static_cast<double>(non_empty) / static_cast<double>(records) > 0.2)) return false;
  return !inputs::is_id_like_column(name);
}

bool GroupColumnScan::Column::key() const {
  return inputs::holds_one_record_per_value(non_empty, values.size());
}

// The candidates point into `columns_`, which this const method leaves unchanged. With `k` of 0
// the result is empty.
std::vector<std::string> GroupColumnScan::choose(std::size_t k,
                                                 std::optional<std::string_view> excluded) const {
  struct Candidate {
    const std::string* name;
    std::size_t distinct;
  };
  std::vector<Candidate> candidates;
  for (const Column& column : columns_) {
    // The match is exact. `date_in_header` has already turned the requested name into the header's
    // own spelling.
    if (excluded && column.name == *excluded) continue;
    // A key aside: grouped by it, every segment would be one record.
    if (!column.groups(records_) || column.key()) continue;
    candidates.push_back(Candidate{&column.name, column.values.size()});
  }
  // Fewest distinct values first; equal counts keep header order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.distinct < b.distinct; });
  std::vector<std::string> chosen;
  for (std::size_t i = 0; i < candidates.size() && i < k; ++i) chosen.push_back(*candidates[i].name);
  return chosen;
}

// These are the columns that `choose` drops only for being keys. The error message for an empty
// choice names them.
std::vector<std::string> GroupColumnScan::keys(std::optional<std::string_view> excluded) const {
  std::vector<std::string> out;
  for (const Column& column : columns_) {
    if (excluded && column.name == *excluded) continue;
    if (column.groups(records_) && column.key()) out.push_back(column.name);
  }
  return out;
}

MetricColumnScan::MetricColumnScan(const std::vector<std::string>& header)
    : header_(header),
      non_empty_(header.size(), 0),
      numeric_(header.size(), 0),
      whole_(header.size(), 0),
      numbering_(header.size(), inputs::RecordNumbering(kMetricDetectionRecords)) {}

// Each non-missing cell goes to its column's numbering, as a number or as other text, in record
// order. The numbering therefore sees the same cells that `non_empty_` counts.
void MetricColumnScan::add(std::span<const std::string_view> record) {
  ++records_;
  for (std::size_t i = 0; i < header_.size(); ++i) {
    std::string_view cell = base::trim(base::field_or_empty(record, i));
    if (inputs::is_missing_cell(cell)) continue;
    ++non_empty_[i];
    if (std::optional<double> v = inputs::parse_number_cell(cell)) {
      ++numeric_[i];
      if (inputs::is_whole_number(*v)) ++whole_[i];
      numbering_[i].add_number(*v);
    } else {
      numbering_[i].add_other();
    }
  }
}

std::vector<DetectedMetric> MetricColumnScan::choose(const std::vector<std::string>& group_columns) const {
  struct Candidate {
    std::size_t index;
    std::size_t non_empty;
  };
  // The views point into `group_columns`, which outlives this call. A metric that is also a
  // grouping column is skipped.
  const std::unordered_set<std::string_view> grouped(group_columns.begin(), group_columns.end());
  std::vector<Candidate> candidates;
  for (std::size_t j = 0; j < header_.size(); ++j) {
    const std::string& name = header_[j];
    if (grouped.count(name) != 0) continue;
    // Only the whole name is matched, so "order_date" can still be a metric.
    if (base::equals_ignore_ascii_case(name, "date")) continue;
    // A row number or a rank numbers the records; its total means nothing.
    if (inputs::is_identifier_column(name, numbering_[j])) continue;
    // A year or a month is when a record happened, not an amount: its total means nothing.
    if (inputs::holds_calendar_parts(name, numeric_[j], whole_[j])) continue;
    // This keeps the share below from dividing by zero when a column has no filled cells.
    if (non_empty_[j] == 0) continue;
    // Example: 80 numeric cells of 100 filled pass, 79 fail.
    if (!(static_cast<double>(numeric_[j]) / static_cast<double>(non_empty_[j]) >= 0.8)) continue;
    candidates.push_back(Candidate{j, non_empty_[j]});
  }
  // The sort is stable, so columns with equal fill keep header order. For a repeated name,
  // whichever position sorts first is taken, and the later ones are skipped below.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.non_empty > b.non_empty; });
  std::vector<DetectedMetric> taken;
  for (const Candidate& c : candidates) {
    if (taken.size() == 3) break;
    const std::string& name = header_[c.index];
    bool seen =
        std::any_of(taken.begin(), taken.end(), [&](const DetectedMetric& m) { return m.name == name; });
    if (!seen) taken.push_back(DetectedMetric{name, c.index});
  }
  // With no records scanned, an empty list is returned rather than an error.
  if (taken.empty() && records_ > 0) {
    throw base::Error("no numeric metric columns auto-detected; pass --metrics explicitly");
  }
  return taken;
}

namespace {

// The date column as a period resolves it: the exact name, else the first ignoring ASCII case.
std::optional<std::string_view> date_in_header(const std::vector<std::string>& header,
                                               const std::optional<std::string>& date_column) {
  if (!date_column) return std::nullopt;
  const inputs::HeaderIndex index(header);
  std::optional<std::size_t> at = index.find(*date_column);
  // The exact spelling wins. Otherwise the first header name equal to it ignoring ASCII case is
  // used.
  if (!at) at = index.find_ignore_case(*date_column);
  if (!at) return std::nullopt;
  // The returned view refers to the header's own string, so it lives as long as `header`.
  return header[*at];
}

GroupColumnScan scan_group_head(const std::string& path, const std::vector<std::string>& header) {
  GroupColumnScan scan(header);
  base::CsvReader reader(path);
  // Consumes the header record so that only data records are counted.
  reader.header();
  // Only the first 2000 records are read. Any error the reader throws within them passes out
  // unchanged.
  for (std::size_t n = 0; n < kGroupDetectionRecords; ++n) {
    const base::CsvRecord* record = reader.next();
    if (record == nullptr) break;
    scan.add(record->fields());
  }
  return scan;
}

// "no grouping columns selected or detected: ..." and why: k of 0, or no column that groups (and
// the keys passed over, when there are any).
base::Error no_group_columns(std::size_t k, const std::vector<std::string>& keys) {
  // With `k` of 0 no search is made, so the message names the option instead of the value limits.
  std::string why =
      k == 0 ? std::string("--auto-group-k 0 lets detection pick none")
             : base::fmt(
                   "no column other than identifiers has from 2 to {} distinct texts (numbers aside) in "
                   "the first {} records",
                   kMaxGroupValues, kGroupDetectionRecords);
  // Keys are mentioned only when detection ran and passed them over.
  if (k != 0 && !keys.empty()) {
    // Each name in single quotes, as the user's names are in every message.
    why += base::fmt(" (one record per value, so no grouping: '{}')", base::join(keys, "', '"));
  }
  return base::Error(base::fmt(
      "no grouping columns selected or detected: {}; pass --group-by with the columns to group by", why));
}

}  // namespace

std::vector<std::string> detect_group_columns(const std::string& path, const std::vector<std::string>& header,
                                              std::size_t k, const std::optional<std::string>& date_column) {
  // The excluded date name is resolved against the header before the choice is made.
  return scan_group_head(path, header).choose(k, date_in_header(header, date_column));
}

std::vector<DetectedMetric> detect_metric_columns(const std::string& path,
                                                  const std::vector<std::string>& header,
                                                  const std::vector<std::string>& group_columns) {
  MetricColumnScan scan(header);
  base::CsvReader reader(path);
  reader.header();
  // A malformed record after the first 1500 is never read, so it cannot fail metric detection.
  for (std::size_t n = 0; n < kMetricDetectionRecords; ++n) {
    const base::CsvRecord* record = reader.next();
    if (record == nullptr) break;
    scan.add(record->fields());
  }
  return scan.choose(group_columns);
}

std::size_t metric_column_index(std::string_view metric, const std::vector<std::string>& header) {
  // The match is byte for byte, and the first equal field wins. In {Amount, amount, amount},
  // "amount" gives 1 and "AMOUNT" throws.
  auto it = std::find(header.begin(), header.end(), metric);
  if (it == header.end()) throw inputs::column_not_found(header, metric, "metric column");
  return static_cast<std::size_t>(it - header.begin());
}

std::vector<DetectedMetric> requested_metric_columns(std::span<const std::string> names,
                                                     const std::vector<std::string>& header) {
  std::vector<DetectedMetric> out;
  for (const std::string& name : names) {
    // Every name is looked up before the repeat check, so an unknown name throws even when it
    // repeats an earlier one.
    const std::size_t index = metric_column_index(name, header);
    bool seen = std::any_of(out.begin(), out.end(), [&](const DetectedMetric& m) { return m.name == name; });
    // The index is that of the first header field with the name, so a later field of the same text
    // is never used.
    if (!seen) out.push_back(DetectedMetric{name, index});
  }
  return out;
}

std::vector<options::Percentile> requested_percentiles(std::span<const options::Percentile> percentiles) {
  std::vector<options::Percentile> out;
  for (options::Percentile p : percentiles) {
    // Keeps the first occurrence of each percentile, in the order given.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::vector<std::string> analysis_group_columns(const std::vector<std::string>& group_by,
                                                const std::string& path,
                                                const std::vector<std::string>& header, std::size_t k,
                                                std::string_view role,
                                                const std::optional<std::string>& date_column) {
  // Named columns are resolved without reading the file, and repeats are kept as given.
  if (!group_by.empty()) {
    std::vector<std::string> groups;
    for (const std::string& name : group_by) groups.push_back(inputs::resolve_column(header, name, role));
    return groups;
  }
  // Scanning once here lets both `choose` and `keys` use the same counts, so the error message
  // needs no second read.
  const GroupColumnScan scan = scan_group_head(path, header);
  const std::optional<std::string_view> date = date_in_header(header, date_column);
  std::vector<std::string> groups = scan.choose(k, date);
  if (groups.empty()) throw no_group_columns(k, scan.keys(date));
  return groups;
}

std::vector<DetectedMetric> analysis_metric_columns(const std::vector<std::string>& metrics, bool count_only,
                                                    const std::optional<std::string>& rank_by,
                                                    const std::string& path,
                                                    const std::vector<std::string>& header,
                                                    const std::vector<std::string>& group_columns) {
  // Counting only returns no metrics whatever `metrics` holds, and the file is not read.
  if (count_only) {
    // Exactly "count": a count-only run has nothing else to rank by.
    if (rank_by && *rank_by != "count") {
      throw base::Error(
          "--count-only supports ranking by count only; remove --rank-by or use --rank-by count");
    }
    return {};
  }
  // Named metrics are checked against the header alone. Detection reads the head and may throw
  // when nothing qualifies.
  std::vector<DetectedMetric> columns = !metrics.empty() ? requested_metric_columns(metrics, header)
                                                         : detect_metric_columns(path, header, group_columns);
  // Without counting only, "count" is an ordinary name that must be one of the metrics.
  if (rank_by && std::none_of(columns.begin(), columns.end(),
                              [&](const DetectedMetric& m) { return m.name == *rank_by; })) {
    std::vector<std::string> names;
    for (const DetectedMetric& m : columns) names.push_back(m.name);
    throw base::Error(base::fmt("rank metric '{}' not found. {}", *rank_by,
                                inputs::names_to_choose_from("metrics", names, *rank_by)));
  }
  return columns;
}

std::size_t group_column_index(std::string_view name, const std::vector<std::string>& header) {
  auto it = std::find(header.begin(), header.end(), name);
  // Group names come from the header or from `analysis_group_columns`, so a miss here breaks a
  // precondition rather than reflecting a user input.
  TM_CHECK_MSG(it != header.end(), "a group column name comes from the header");
  return static_cast<std::size_t>(it - header.begin());
}

}  // namespace tallowmere::analysis
