// The texts explain builds from a factor artifact directory: factor names and labels, the
// context handed to a language model, and the drawdown answer given without one.
//
// explain reads factors.json, labels every factor (a default label per factor of the model,
// replaced by entries of a labels file), finds the day of attribution.csv with the lowest total
// factor contribution, and then either answers a drawdown question itself or asks a model with
// the artifact context. This module holds the pure text side of that: naming the attribution
// columns, choosing which of them to read, formatting contributions, the context text and the
// drawdown answer.
//
// Callers may rely on:
//   - every function is pure and never fails;
//   - a factor column key is "factor_{n}_contrib", as in the header of attribution.csv;
//   - numbers are written with fixed decimals through base::format_fixed ("NaN", "inf" for the
//     values that are not finite);
//   - `sort_named_values` is stable and ascending by value; NaN values go after every number,
//     keeping their order among themselves.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "factor_io/artifacts.h"
#include "report/date_spacing.h"

namespace tallowmere::report {

// Attribution column key ("factor_3_contrib") to display label. Only ever looked up by key.
using FactorLabels = std::map<std::string, std::string, std::less<>>;

// A (column name or ticker, value) pair.
using NamedValue = std::pair<std::string, double>;

// The attribution.csv row with the lowest total factor contribution.
struct WorstAttributionDay {
  std::string date;                       // the date cell exactly as stored
  std::vector<NamedValue> contributions;  // the selected factor columns, ascending by value
  double total = 0.0;                     // the row's total_factor_contrib

  bool operator==(const WorstAttributionDay&) const = default;
};

// One of the five fixed labels for a factor or column name: factor 1 "Primary Shared Move",
// 2 "Secondary Shared Move", 3 "Cross-Asset Spread", 4 and 5 "Higher-Order Pattern", anything
// else "Latent Statistical Factor". The name is trimmed; "factor_{n}" and "factor_{n}_contrib"
// both give the label of n (an optional "+", leading zeros allowed).
std::string default_factor_label(std::string_view name);

// The attribution column key of a factor name: "3" and "factor_3" give "factor_3_contrib", a
// name already ending in "_contrib" after "factor_" stays as it is (after trimming).
std::string normalize_factor_contrib_column(std::string_view name);

// "{key} ({label})": the label from `labels`, else the default label of the name.
std::string factor_display_name(std::string_view name, const FactorLabels& labels);

// The (index, name) pair when the header field names a factor column ("factor_..._contrib",
// compared exactly, untrimmed) and, with focus keys, equals one of them; nothing otherwise.
std::optional<std::pair<size_t, std::string>> select_factor_contrib_column(
    size_t index, std::string_view name, const std::vector<std::string>& focus_keys);

// The cells of the selected columns as numbers, in column order: a missing cell, or one that is
// not a decimal number as written (no trimming), counts as 0.
std::vector<NamedValue> parse_contribution_cells(std::span<const std::string_view> record,
                                                 const std::vector<std::pair<size_t, std::string>>& columns);

// Stable ascending sort by value (see above).
void sort_named_values(std::vector<NamedValue>& values);

// The artifact context given to the model (six lines, no final line feed). The worst day's date
// and the display names of its factors come from files and are written in the form of data in a
// prompt (base/prompt_text.h): escaped, and shortened past a few hundred bytes.
std::string build_factor_artifact_context(const factor_io::ArtifactSummary& summary,
                                          std::string_view artifacts_dir,
                                          const std::vector<std::string>& focus_factors,
                                          const std::optional<WorstAttributionDay>& worst_day,
                                          const FactorLabels& labels);

// The answer to a question about a drawdown or a drop (the lower-cased question contains
// "drawdown", "dropped" or "drop") when there is a worst day; nothing otherwise, and the caller
// asks a model instead. The answer names the period and the returns by the spacing of the
// model's dates ("day" and "daily return" on daily prices).
std::optional<std::string> answer_drawdown_question(std::string_view question,
                                                    const std::optional<WorstAttributionDay>& worst_day,
                                                    const FactorLabels& labels, DateSpacing spacing);

}  // namespace tallowmere::report
