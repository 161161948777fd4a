#include "factor_cli/drivers/driver_selection.h"

#include <algorithm>

#include "base/utf8.h"
#include "factor_cli/drivers/identity.h"

namespace tallowmere::drivers {

namespace {

// "x_uuid" names an identifier unless "x_id" exists too (the same key in two spellings); repeated
// endings are all removed ("x_uuid_uuid" looks for "x_id").
bool uuid_without_id_twin(const std::string& lower, const std::set<std::string>& lower_header) {
  static constexpr std::string_view kUuid = "_uuid";
  if (!lower.ends_with(kUuid)) return false;
  std::string_view base = lower;
  while (base.ends_with(kUuid)) base.remove_suffix(kUuid.size());
  return lower_header.count(std::string(base) + "_id") == 0;
}

std::vector<DriverSpec> numeric_specs(const std::vector<RankedColumn>& columns) {
  std::vector<DriverSpec> specs;
  for (const auto& c : columns) specs.push_back(label_numeric_driver(c));
  return specs;
}

std::vector<DriverSpec> distinct_specs(const std::vector<RankedColumn>& columns) {
  std::vector<DriverSpec> specs;
  for (const auto& c : columns) specs.push_back(label_distinct_driver(c));
  return specs;
}

}  // namespace

DriverSelectionOptions selection_options(const options::AnalyzeInvestigateArgs& args) {
  return DriverSelectionOptions{args.auto_drivers,   args.dedup_drivers,   args.top_drivers,
                                args.max_id_drivers, args.max_cat_drivers, args.max_num_drivers};
}

std::set<std::string> lowercase_header_set(std::span<const std::string> header) {
  std::set<std::string> out;
  for (const std::string& h : header) out.insert(base::ascii_lower(h));
  return out;
}

std::vector<RankedColumn> select_id_driver_columns(std::span<const std::string> header, size_t metric,
                                                   size_t date, size_t n,
                                                   const std::set<std::string>& lower_header,
                                                   const UsableColumn& usable) {
  std::vector<RankedColumn> ids;
  for (size_t c = 0; c < header.size(); ++c) {
    if (c == metric || c == date) continue;
    std::string lower = base::ascii_lower(header[c]);
    if (lower == "id" || lower.ends_with("_id") || uuid_without_id_twin(lower, lower_header)) {
      if (!usable || usable(c, false)) ids.emplace_back(header[c], c);
    }
  }
  std::stable_sort(ids.begin(), ids.end(),
                   [](const RankedColumn& a, const RankedColumn& b) { return a.first < b.first; });
  if (ids.size() > n) ids.resize(n);
  return ids;
}

DriverSpec label_numeric_driver(const RankedColumn& column) {
  if (is_ratio_like_name(column.first))
    return DriverSpec{column.second, "avg(" + column.first + ")", DriverFunction::Avg};
  return DriverSpec{column.second, "sum(" + column.first + ")", DriverFunction::Sum};
}

DriverSpec label_distinct_driver(const RankedColumn& column) {
  return DriverSpec{column.second, "count_distinct(" + column.first + ")", DriverFunction::CountDistinct};
}

std::vector<DriverSpec> auto_select_drivers(const DriverSelectionOptions& options, const DriverRows& rows,
                                            size_t metric, size_t date, const UsableColumn& usable) {
  if (options.auto_drivers == options::AutoDriverMode::NumericCorr) {
    size_t n = std::max<size_t>(options.top_drivers, 1);
    return numeric_specs(rank_numeric_driver_columns(rows, metric, date, n, options.dedup_drivers, usable));
  }

  const Header& header = rows.header();
  std::set<size_t> used;
  std::vector<DriverSpec> specs;
  for (const auto& c : select_id_driver_columns(header, metric, date, options.max_id_drivers,
                                                lowercase_header_set(header), usable)) {
    used.insert(c.second);
    specs.push_back(label_distinct_driver(c));
  }
  // Only the identifier columns actually taken are kept out of the categorical ranking.
  for (const auto& c : rank_categorical_columns(rows, metric, date, options.max_cat_drivers, used, usable)) {
    used.insert(c.second);
    specs.push_back(label_distinct_driver(c));
  }
  // A numeric column already taken as a distinct count is skipped, not replaced: the ranking
  // was cut to max_num_drivers before.
  for (const auto& c : rank_numeric_driver_columns(rows, metric, date, options.max_num_drivers,
                                                   options.dedup_drivers, usable)) {
    if (used.count(c.second) != 0) continue;
    specs.push_back(label_numeric_driver(c));
  }
  return specs;
}

std::vector<DriverSpec> preset_drivers(const DriverSelectionOptions& options, options::DriverPreset preset,
                                       const DriverRows& rows, size_t metric, size_t date,
                                       const UsableColumn& usable) {
  const Header& header = rows.header();
  switch (preset) {
    case options::DriverPreset::Id: {
      size_t n = std::max(options.top_drivers, options.max_id_drivers);
      return distinct_specs(
          select_id_driver_columns(header, metric, date, n, lowercase_header_set(header), usable));
    }
    case options::DriverPreset::Amount: {
      size_t n = std::max(options.top_drivers, options.max_num_drivers);
      return numeric_specs(rank_numeric_driver_columns(rows, metric, date, n, options.dedup_drivers, usable));
    }
    case options::DriverPreset::Category: {
      size_t n = std::max(options.top_drivers, options.max_cat_drivers);
      return distinct_specs(rank_categorical_columns(rows, metric, date, n, {}, usable));
    }
    case options::DriverPreset::Mixed:
      return auto_select_drivers(options, rows, metric, date, usable);
  }
  return {};
}

}  // namespace tallowmere::drivers
