// The segment analysis of one CSV dataset: the one analysis core of the program.
//
// `analyze_segments` takes an `AnalysisSettings` record (analysis_result.h) and returns an
// `AnalysisOutcome`: the "# Analysis Brief" markdown, the grouping columns used, and the
// `AnalysisReport` (the JSON report, which other commands read back). It prints nothing and
// writes no file. The analyze command calls it once per run; the investigation calls it with
// equality filters (`where` clauses "column=value"), one `group_by` column and one metric.
//
// What it does, in order (the first failure ends it and is thrown as `base::Error`):
//   1. opens the CSV file (strict record length, UTF-8) and reads the header; a reader failure is
//      the reader's own error; when a column is to be detected, a dataset that arrives as a
//      stream (a pipe, /dev/stdin) is first read into a private copy (rereadable_input.h), which
//      the detections and the pass then read;
//   2. grouping columns: `group_by` resolved with `resolve_column` ("{group_column} '{}' not
//      found", "group column" unless the settings name another role), or detected from the first 2000
//      records; none at all fails with "no grouping columns selected or detected";
//   3. metrics: none with `count_only` (whose `rank_by` may only be "count"); else `metrics`
//      matched exactly ("metric column '{}' not found"), or detected from the first 1500
//      records; `rank_by` must name one of them ("rank metric '{}' not found. Available
//      metrics: {}");
//   4. the date column of a period comparison ("date column '{}' not found") and the `where`
//      filters;
//   5. one pass over every record: filters, segment label, blank exclusion, word counts, segment
//      count, metric values (cells that do not parse as numbers are skipped, and the records
//      without a value counted per metric, per window and per period key) and the two date
//      windows; a record that cannot be read ends the analysis with the reader's error; after
//      the pass, a date column none of whose non-empty cells reads as a date is refused
//      (`DateColumnCheck`, periods.h) rather than reported with two empty windows;
//   6. rows, ranking, concentration, alerts (`alert_rule` is parsed here, after the pass),
//      insights, the brief and the report.
//
// Every figure of a mean or median run is that aggregate over the records concerned: a segment's,
// a period window's and a period key's in a window, and the top-5 figure over every record of the
// five segments that rank first.
//
// Exactness and cost: one streaming pass (record_pass.h), the file read in chunks of whole lines (a
// few at a time in memory) whose records are parsed on `settings.threads` threads (base/threads.h);
// what belongs to no segment is added on the calling thread in file order, and the segments, split
// into lanes by label, are added on the lanes' threads, each lane taking the chunks in file order.
// After the pass each lane orders and ranks its own segments on a thread of its own and the lanes'
// orders are merged (base/merge_runs.h). Memory grows with the number of distinct segments, words
// and period keys, and with the number of values only when a median or a percentile is asked for
// (a median run with a period comparison also keeps the primary values of the records in the
// windows). Sums are running totals in record order, so they are the bit-exact sums of the values
// in that order, and the result is the same for any number of threads.
//
// The same analysis can read a table already loaded in memory (loaded_table.h) instead of the
// file: for the same settings and the file the table was loaded from, it gives the same result
// and the same errors, provided the table kept every column the analysis reads (otherwise it
// throws `ColumnNotKept` and the caller reads the file). Only the analyses the investigation
// runs are supported over a table: one grouping column, no word counts, no period comparison,
// no median or percentiles.
#pragma once

#include <string>
#include <vector>

#include "factor_cli/analysis/analysis_result.h"
#include "factor_cli/analysis/loaded_table.h"
#include "factor_cli/analysis/report_json.h"

namespace tallowmere::analysis {

struct AnalysisOutcome {
  std::string markdown;               // the brief
  std::vector<std::string> group_by;  // the grouping columns used, in order
  AnalysisReport report;              // the JSON report
};

AnalysisOutcome analyze_segments(const AnalysisSettings& settings);
// The same over a loaded table; `settings.input` is only named in the report.
AnalysisOutcome analyze_segments(const AnalysisSettings& settings, const TableScan& scan);

// The state of a finished analysis before it is formatted: the result with its segment rows in
// label order, ranked and summarised. The analyze command writes its brief and report from it
// straight into their files (brief.h, report_json.h); tests check figures on it.
AnalysisResult compute_analysis(const AnalysisSettings& settings);
AnalysisResult compute_analysis(const AnalysisSettings& settings, const TableScan& scan);

}  // namespace tallowmere::analysis
