// The analysis of one side of a comparison step on CSV datasets, as the investigate run plugs it
// into its comparison inputs.
//
// Every step runs the segment analysis (`analysis::analyze_dimension_csv`) on both files, and a
// run makes many steps, most of them over the same few columns and over small scopes. So that a
// run does not read the whole of both files again for every step, the analyser hands the
// analysis a narrowed copy of the file instead, without changing any result:
//   - the first use of a file copies it once into an unnamed temporary file (O_TMPFILE in the
//     system temporary directory, mode 0600, gone when the run ends) holding only the columns
//     whose names match, ignoring ASCII case, one of the names the run may ask about; the rows
//     keep their order and their cells their exact text, so the analysis reads the same header
//     fields it would resolve anyway and sums the same values in the same order;
//   - a scope gets its own copy: the rows of its parent scope's copy whose cell in the pair's
//     column (as the analysis's own filter parsing resolves it) contains the pair's value. That is
//     a superset of the rows the analysis's equality filter keeps, and the analysis still applies
//     every filter of the scope itself;
//   - the analysis of a global-scope step is remembered: the top-level comparison repeats the
//     first dimension's global comparison.
// Whenever a copy cannot be made (unreadable or malformed file, no temporary file support, a
// name that matches no column) the analysis runs on the original file, and when the analysis of
// a copy fails it is run again on the original file, so every error message is the one the
// original file gives.
#pragma once

#include <string>
#include <vector>

#include "factor_cli/investigate/comparison.h"

namespace tallowmere::investigate {

// `columns`: the names the run may group or filter by, and its metric.
SideAnalyzer csv_side_analyzer(std::vector<std::string> columns);

}  // namespace tallowmere::investigate
