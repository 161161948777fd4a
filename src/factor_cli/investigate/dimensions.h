// What an investigation compares: whether its two inputs are CSV datasets or analysis JSON
// reports ("artifacts"), the artifacts themselves, and the dimensions it groups by — the top
// dimension of the first comparison and the drill dimensions of the search.
//
// Callers may rely on:
//   - the kind is decided by the file names alone (".json" in any ASCII case means an artifact);
//   - dimensions come from --dimensions / --drill-fields as given (not checked against the
//     headers here), from the artifacts' own grouping, or, for CSV datasets without
//     --dimensions, from a look at the first 300 data rows of each file (where a missing-value
//     marker such as NA counts as an empty cell, inputs/csv_frame.h), which costs about as much
//     per column however wide the header (the columns are tallied on every core, each distinct
//     value of a column read once); a column that holds one value in each file (the year of a
//     yearly panel) is no detected dimension, which a file longer than the look is read once more
//     to confirm, on every core;
//   - every failure is one base::Error with its own message; the CSV frame reader's messages pass
//     through unchanged.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "factor_cli/analysis/report_reader.h"
#include "factor_cli/options/options.h"

namespace tallowmere::investigate {

// True for two CSV datasets, false for two JSON artifacts; fails with "--base/--new must both be
// JSON artifacts or both be CSV datasets" for one of each.
bool check_input_kinds(const std::string& base, const std::string& new_);

struct InvestigateDimensions {
  std::string top;
  std::vector<std::string> drill;
  // Of `top` and `drill`, the columns that detection chose (none the user named): their
  // missing-value markers are blank segments in the comparisons.
  std::vector<std::string> detected;
};

InvestigateDimensions resolve_investigate_dimensions(const options::InvestigateArgs& settings,
                                                     const std::string& base, const std::string& new_,
                                                     bool is_csv,
                                                     const analysis::ReportContents* base_artifact,
                                                     const analysis::ReportContents* new_artifact);

// `first`, then every name of `rest` not equal (ASCII case ignored) to one already taken.
std::vector<std::string> ordered_unique_dimensions(const std::string& first,
                                                   const std::vector<std::string>& rest);

}  // namespace tallowmere::investigate
