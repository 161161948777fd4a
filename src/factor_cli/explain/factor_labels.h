// The inputs explain builds from an artifact directory before it answers: the factor labels and
// the worst attribution day.
//
// Labels: every factor of the model gets a default label naming the tickers that load most and
// least on it ("Primary Shared Move (high: CCC/BBB; low: AAA/DDD)"); a labels file given with
// --factor-labels replaces or adds labels by attribution column key.
//
// Labels file: UTF-8 text, one entry per line ("\n" or "\r\n"), each line trimmed. Empty lines and
// lines starting with "#" are skipped; line 1 is a header and skipped when it reads "factor,label"
// or "factor_name,label" in any letter case. An entry is "factor,label" (or "factor<TAB>label"
// when the line has no comma): the first separator splits it, the label keeps any further commas,
// and the factor name becomes its column key ("3" and "factor_3" both give "factor_3_contrib").
// A part in double quotes is read as a CSV field ("2,\"Size, value tilt\"" labels factor 2
// Size, value tilt): the quotes are dropped and a doubled quote inside stands for one.
// A later entry for the same key wins.
//
// Worst day: attribution.csv is streamed once; the row with the lowest total_factor_contrib wins,
// the first of equal rows kept. A total cell that is not a decimal number as written counts as 0;
// a total that reads as NaN cannot be ranked and its row is passed over (a NaN "worst day" would
// be an answer about nothing), so a file whose totals are all NaN has no worst day, like a file
// without data rows.
//
// Errors (thrown as base::Error, no context added):
//   - the labels file: the system's text, or "stream did not contain valid UTF-8";
//     "invalid factor label line '{}'; expected factor,label" and
//     "invalid factor label line '{}'; factor and label are required" (the trimmed line);
//   - attribution.csv: the CSV reader's errors, "attribution.csv missing total_factor_contrib
//     column", "attribution.csv missing date column".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "factor_io/artifacts.h"
#include "report/explain_context.h"

namespace tallowmere::explain {

// One default label per factor 1..k of the model, under "factor_{n}_contrib".
report::FactorLabels default_factor_labels(const factor_io::FactorModel& model);

// The entries of a labels file's text (see above).
report::FactorLabels parse_factor_labels(std::string_view text);

// Reads and parses a labels file.
report::FactorLabels read_factor_labels(const std::filesystem::path& path);

// The worst day of an attribution.csv file, reading only the factor columns named by the focus
// keys (all factor columns when there is none). Nothing when the file has no ranked row.
std::optional<report::WorstAttributionDay> find_worst_attribution_day(
    const std::filesystem::path& attribution_csv, const std::vector<std::string>& focus_keys);

}  // namespace tallowmere::explain
