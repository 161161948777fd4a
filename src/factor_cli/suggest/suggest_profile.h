// Column profiling for analyze-suggest: draws a sample of a CSV file's records, profiles every
// column of the sample, gives each column a role and derives the suggested group-by columns,
// metrics, ranking metric and date column, with warnings for the user. A missing-value marker
// such as NA is an empty cell to every measure (inputs/csv_frame.h).
//
// Callers may rely on:
//   - the file is read once; head mode stops after the `sample_rows`-th record (a faulty record
//     further down is never seen), random mode reads to the end;
//   - random mode is a reservoir sample driven by a 64-bit linear congruential generator
//     (state = state * 6364136223846793005 + 1, wrapping): the same seed and file always give the
//     same sample, in the same slot order, and a file of at most `sample_rows` records gives
//     exactly the head-mode sample;
//   - memory is bounded by the options: at most `sample_rows` records, and per column at most
//     2000 distinct texts and 300 counted texts;
//   - failures throw base::Error: the CSV reader's own message unchanged (the system's text for a
//     missing file), "input CSV has no columns", "input CSV has no rows", in that order of
//     checking;
//   - every list in the report has a fixed order (header order, then the documented stable sort
//     keys), so the report never depends on hash-map iteration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/csv.h"
#include "factor_cli/options/options.h"

namespace tallowmere::suggest {

// At most this many distinct texts are remembered per column (distinct_count stops there).
inline constexpr size_t kSuggestDistinctCap = 2000;
// At most this many texts are counted per column; later new texts are not counted at all.
inline constexpr size_t kSuggestValueCountCap = 300;
// The number of most frequent values a column profile lists.
inline constexpr size_t kSuggestTopValues = 5;

struct ColumnProfile {
  std::string name;  // the header field as the file spells it
  uint64_t non_empty = 0;
  double fill_pct = 0.0;  // 0 to 100
  uint64_t distinct_count = 0;
  double numeric_ratio = 0.0;  // 0 to 1
  double date_ratio = 0.0;     // 0 to 1
  std::string inferred_role;   // date, dimension, metric, numeric_other or text_other
  std::vector<std::pair<std::string, uint64_t>> top_values;  // most frequent first

  bool operator==(const ColumnProfile&) const = default;
};

struct SuggestReport {
  std::string input;  // the --input path as displayed text
  uint64_t sampled_rows = 0;
  std::string sample_mode;  // "head" or "random"
  uint64_t sample_seed = 0;
  std::string profile_name;
  std::vector<std::string> suggested_group_by;
  std::vector<std::string> suggested_metrics;
  std::optional<std::string> suggested_rank_by;
  std::optional<std::string> suggested_date_column;
  std::vector<std::string> warnings;
  std::vector<ColumnProfile> columns;

  bool operator==(const SuggestReport&) const = default;
};

// The header and the sampled records (each exactly as long as the header), in sample order.
struct SuggestSample {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> records;
};

// Reads the header and draws the sample from the reader. Fails with the reader's message, or
// "input CSV has no columns" when the header has no fields; an empty sample is not an error here.
SuggestSample draw_suggest_sample(base::CsvReader& reader, size_t sample_rows, options::SampleMode mode,
                                  uint64_t seed);

// What a column's name and values say it is besides its measures.
struct ColumnTraits {
  bool identifier = false;     // by name or by numbers running 1..n (inputs::is_identifier_column)
  bool key = false;            // one record per value (inputs::holds_one_record_per_value)
  bool calendar_part = false;  // inputs::holds_calendar_parts: a numeric one is no metric
};

// The role of one column from its lower-cased name, its measures and its traits: an identifier
// is never a metric or a dimension, nor a key a dimension.
std::string infer_column_role(std::string_view lower_name, double fill_pct, uint64_t distinct_count,
                              double numeric_ratio, double date_ratio, ColumnTraits traits);

// Profiles the sample's columns and derives the suggestions and warnings. Fails with
// "input CSV has no rows" when the sample is empty.
SuggestReport build_suggest_report(const SuggestSample& sample, const options::AnalyzeSuggestArgs& args);

// Opens --input, draws the sample and profiles it: the whole profiling half of analyze-suggest.
SuggestReport profile_suggest_input(const options::AnalyzeSuggestArgs& args);

}  // namespace tallowmere::suggest
