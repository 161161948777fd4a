// Automatic and preset driver selection of analyze-investigate, used when no `--drivers` token
// is given.
//
// Four kinds of candidate: the records ("count(*)"), identifier columns recognised by name alone
// (inputs::is_id_like_column: "id", "*_id", "movieId", ...; of one key spelled twice, "x_uuid"
// beside "x_id", only the "_id" one), categorical columns and numeric columns ranked by
// column_ranking.h. Identifier and categorical columns become distinct counts
// ("count_distinct({})"), numeric columns sums ("sum({})") or, for ratio-like names, averages
// ("avg({})"); labels carry the header text as written, in the same forms as typed tokens. A
// column that numbers the records (1..n) is no identifier driver: its distinct count is the
// record count, which count(*) is already.
//
// Callers may rely on:
//   - nothing here fails; an empty list is the caller's to report;
//   - deterministic mode returns count(*), then the identifier specs, then the categorical specs,
//     then the numeric specs, each group in ranking order, at most 1 + max_id_drivers +
//     max_cat_drivers + max_num_drivers specs;
//   - numeric-corr mode returns count(*) and up to `top_drivers` numeric specs;
//   - drivers may repeat a label (two header fields with the same text); the caller's dedupe
//     keeps the first.
#pragma once

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "factor_cli/drivers/column_ranking.h"
#include "factor_cli/drivers/driver_definitions.h"
#include "factor_cli/drivers/driver_rows.h"
#include "factor_cli/options/options.h"

namespace tallowmere::drivers {

// The selection options of the run.
struct DriverSelectionOptions {
  options::AutoDriverMode auto_drivers = options::AutoDriverMode::Deterministic;
  bool dedup_drivers = true;
  size_t top_drivers = 3;
  size_t max_id_drivers = 3;
  size_t max_cat_drivers = 2;
  size_t max_num_drivers = 2;
};

DriverSelectionOptions selection_options(const options::AnalyzeInvestigateArgs& args);

// Every header field, ASCII-lower-cased, not trimmed.
std::set<std::string> lowercase_header_set(std::span<const std::string> header);

// Identifier columns other than the metric and date columns, sorted by header text (byte
// order, stable), at most n. Reads no data record.
std::vector<RankedColumn> select_id_driver_columns(std::span<const std::string> header, size_t metric,
                                                   size_t date, size_t n,
                                                   const std::set<std::string>& lower_header,
                                                   const UsableColumn& usable = {});

DriverSpec label_numeric_driver(const RankedColumn& column);
DriverSpec label_distinct_driver(const RankedColumn& column);

// `usable` passes over candidates that cannot be drivers (column_ranking.h); the next candidate of
// the same kind takes each one's place.
std::vector<DriverSpec> auto_select_drivers(const DriverSelectionOptions& options, const DriverRows& rows,
                                            size_t metric, size_t date, const UsableColumn& usable = {});

std::vector<DriverSpec> preset_drivers(const DriverSelectionOptions& options, options::DriverPreset preset,
                                       const DriverRows& rows, size_t metric, size_t date,
                                       const UsableColumn& usable = {});

}  // namespace tallowmere::drivers
