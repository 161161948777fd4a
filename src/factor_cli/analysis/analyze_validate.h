// The analyze-validate command: checks an analysis's settings against its input and prints what
// the analysis would use, without analysing anything.
//
// Callers may rely on:
//   - the checks run in the order an analysis meets them (profile, period, input, header,
//     grouping columns, metrics and ranking, filters, alert rules, date column), each failing
//     with the message of the step that owns it, passed on unchanged;
//   - nothing is printed unless every check passes; then exactly twelve report lines go to
//     standard output;
//   - no report, directory or output path is produced; the only file left behind is the
//     temporary export of a PostgreSQL source, which stays even when a later check fails;
//   - apart from the column detections (which read a bounded head of the file), only the
//     header record is read, and with a period comparison the records up to the first whose
//     date cell reads as a date: a date column none of whose non-empty cells reads is refused
//     with the analysis's own message (`DateColumnCheck`, periods.h), not reported "OK".
// Takes its option record by value and throws base::Error on failure.
#pragma once

#include "factor_cli/options/options.h"

namespace tallowmere::analysis {

void run_analyze_validate(options::AnalyzeArgs args);

}  // namespace tallowmere::analysis
