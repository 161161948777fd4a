/*
 * Builds analyze-investigate driver lists from the header and the column rankings. A deterministic
 * run puts count(*) first, then identifier columns picked by name, then categorical and numeric
 * columns from the rankings. Identifier and categorical picks become distinct counts; numeric
 * picks become sums, or averages for ratio-like names. A set of used positions keeps a column from
 * being taken again, under a second kind, within one deterministic run. Presets build one kind
 * alone, or the mixed list. Labels may repeat and are left to the caller's dedupe.
 */
#include "factor_cli/drivers/driver_selection.h"

#include <algorithm>

#include "base/utf8.h"
#include "factor_cli/drivers/identity.h"
#include "factor_cli/inputs/columns.h"

namespace tallowmere::drivers {

namespace {

// The same key spelled twice: "x_uuid" beside "x_id" (or any other word of the identifier rule
// as the ending: "_guid", "_key", "_hash", "_identifier") is counted once, under its "_id" name.
// Repeated endings are all removed ("x_uuid_uuid" looks for "x_id").
bool twin_of_an_id_column(std::string_view lower, const std::set<std::string>& lower_header) {
  // Worked example: for "order_uuid" with "order_id" in the header, the ending "_uuid" matches,
  // the base becomes "order", and "order_id" is found, so the column is a twin. The word "id" is
  // skipped, so "x_id" is never its own twin.
  auto twin = [&](std::string_view word) {
    const std::string ending = "_" + std::string(word);
    if (word == "id" || !lower.ends_with(ending)) return false;
    std::string_view base = lower;
    while (base.ends_with(ending)) base.remove_suffix(ending.size());
    return lower_header.count(std::string(base) + "_id") != 0;
  };
  // Words from both lists are tried as endings; a match from either list makes the column a twin.
  return std::any_of(std::begin(inputs::kIdentifierWords), std::end(inputs::kIdentifierWords), twin) ||
         std::any_of(std::begin(inputs::kIdentifierEndWords), std::end(inputs::kIdentifierEndWords), twin);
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

// Copies the six selection fields from the parsed arguments.
DriverSelectionOptions selection_options(const options::AnalyzeInvestigateArgs& args) {
  return DriverSelectionOptions{args.auto_drivers,   args.dedup_drivers,   args.top_drivers,
                                args.max_id_drivers, args.max_cat_drivers, args.max_num_drivers};
}

// Fields are not trimmed, so a field " x_id" does not answer a lookup of "x_id".
std::set<std::string> lowercase_header_set(std::span<const std::string> header) {
  std::set<std::string> out;
  for (const std::string& h : header) out.insert(base::ascii_lower(h));
  return out;
}

// Reads header names only. `usable` is called with false as its second argument, and an empty
// `usable` accepts every candidate. The sort comes after filtering and before the cut, so n keeps
// the alphabetically first candidates rather than the first in header order.
std::vector<RankedColumn> select_id_driver_columns(std::span<const std::string> header, size_t metric,
                                                   size_t date, size_t n,
                                                   const std::set<std::string>& lower_header,
                                                   const UsableColumn& usable) {
  std::vector<RankedColumn> ids;
  for (size_t c = 0; c < header.size(); ++c) {
    if (c == metric || c == date) continue;
    if (!inputs::is_id_like_column(header[c])) continue;
    if (twin_of_an_id_column(base::ascii_lower(header[c]), lower_header)) continue;
    if (!usable || usable(c, false)) ids.emplace_back(header[c], c);
  }
  std::stable_sort(ids.begin(), ids.end(),
                   [](const RankedColumn& a, const RankedColumn& b) { return a.first < b.first; });
  // An n of 0 leaves the list empty.
  if (ids.size() > n) ids.resize(n);
  return ids;
}

// is_ratio_like_name chooses avg over sum; the label uses the header text as written.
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
  // The records first: a sum's change is first a change in how many records carry it.
  std::vector<DriverSpec> specs = {record_count_driver()};
  // Numeric-corr mode ignores the max_* caps and takes top_drivers numeric columns, with at least
  // one even when top_drivers is 0.
  if (options.auto_drivers == options::AutoDriverMode::NumericCorr) {
    size_t n = std::max<size_t>(options.top_drivers, 1);
    for (DriverSpec& s :
         numeric_specs(rank_numeric_driver_columns(rows, metric, date, n, options.dedup_drivers, usable)))
      specs.push_back(std::move(s));
    return specs;
  }

  const Header& header = rows.header();
  // Holds the positions taken so far. It is filled only in this function; categorical ranking
  // receives it, and numeric picks are checked against it.
  std::set<size_t> used;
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

// Each preset's cap is the larger of top_drivers and its own kind's cap; for example, top_drivers
// 3 and max_id_drivers 5 allow up to 5 identifier drivers. Single-kind presets add no count(*);
// only Mixed does.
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
      // The categorical preset sets no positions aside, since no identifier columns were taken
      // before it.
      return distinct_specs(rank_categorical_columns(rows, metric, date, n, {}, usable));
    }
    case options::DriverPreset::Mixed:
      return auto_select_drivers(options, rows, metric, date, usable);
  }
  // Reached only for a preset value outside the four cases, and yields no drivers.
  return {};
}

}  // namespace tallowmere::drivers
