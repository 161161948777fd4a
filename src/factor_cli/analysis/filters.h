// Row filters (`--where column=value`) and alert rules (`--alert-rule metric<op>number`).
//
// Both arrive as short texts typed by the user (or taken from a profile) and are turned into
// plain records here, with every message for a text that does not fit. The analysis core parses
// the filters before it reads the rows and the rules after it has ranked the segments;
// analyze-validate and the single-dimension analysis parse them the same way.
//
// Callers may rely on:
//   - `parse_where_filters` keeps clause order, skips blank clauses silently and stops at the first
//     bad clause; a filter's `column` is the header's own text and `column_index` the position of
//     the first header field equal to it byte for byte; a clause is column=value, split at its
//     first "=" unless the column is in double quotes (then it may hold "=" and ","), and a value
//     in double quotes may start with "="; the quotes are those of the list options
//     (options/list_items.h), and "==", "!=", "<", ">" and "~" are refused with a message that
//     names column=value;
//   - `parse_alert_rule` accepts exactly the seven metric names listed in `kAlertMetrics` and the
//     operators ">=", "<=", "!=", ">", "<", "=" (searched in that order, so two-character
//     operators win), and every message quotes the whole trimmed rule text;
//   - all failures throw `base::Error` with one message and no cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::analysis {

// One equality filter: a record passes when its cell at `column_index`, trimmed, equals `value`
// byte for byte.
struct WhereFilter {
  std::string column;
  std::size_t column_index = 0;
  std::string value;

  bool operator==(const WhereFilter&) const = default;
};

// One threshold rule over a measure of the analysis result.
struct AlertRule {
  std::string metric;    // lower-cased; one of kAlertMetrics
  std::string op;        // ">=", "<=", "!=", ">", "<" or "="
  double threshold = 0;  // may be NaN or infinite ("records>nan" parses)
};

// The accepted alert metric names. The top5 and blank names are percentages (0 to 100).
inline constexpr std::string_view kAlertMetrics[] = {
    "records",     "segments",        "top5_share", "top5_record_share", "top5_record_share_pct",
    "blank_share", "blank_share_pct",
};

// What a filter's column is called when the header lacks it: "--where filter column" for the
// user's clauses, "dimension" for the scope an investigation step filters by.
inline constexpr std::string_view kWhereColumn = "--where filter column";

// Parses `--where` clauses against the dataset's header record.
std::vector<WhereFilter> parse_where_filters(const std::vector<std::string>& clauses,
                                             const std::vector<std::string>& header,
                                             std::string_view column_role = kWhereColumn);

// Parses one `--alert-rule` text.
AlertRule parse_alert_rule(std::string_view text);

// One "column=value" text per filter, in order, without quoting or escaping (the report's JSON
// array, where each filter is a string of its own).
std::vector<std::string> format_filters(const std::vector<WhereFilter>& filters);

// A filter as a --where clause that reads back as the same filter: the column in double quotes when
// it holds "," or "=", the value when it holds "," or starts with "=" (either also when it opens
// with a double quote), a quote inside doubled; "region=EU" stays as it is. The lists of filters
// printed back (the brief, analyze-validate, the no-match warning) and the scope an investigation
// step filters by are written this way.
std::string where_clause_text(std::string_view column, std::string_view value);
std::vector<std::string> where_clause_texts(const std::vector<WhereFilter>& filters);

// The warning (without its "Warning: " prefix) for filters that left none of the `read` records
// of a dataset, so that a typo in a value does not pass for an empty result:
//   "no record matches --where 'weather=rian' (5 records read); a filter keeps the records whose
//   trimmed cell equals its value exactly, letter case included"
// ("no record matches every filter of --where 'a=1', 'b=2' ..." for several).
std::string no_record_matches_warning(const std::vector<WhereFilter>& filters, uint64_t read);

}  // namespace tallowmere::analysis
