// The "# Analysis Brief": the markdown an analyst reads after an analysis.
//
// It lists the settings that produced the analysis, summarises concentration, compares the two
// date windows when a period comparison ran, and lists alerts, top words, insights and the top
// segments as a table. Labels, column names and filter values are written as they are (the HTML
// page escapes them when it renders the brief).
//
// Callers may rely on: the text depends only on the `AnalysisResult` (ranked, summarised), every
// line ends with one line feed, and the table shows the first `top` rows in rank order.
#pragma once

#include <string>

#include "base/text_sink.h"
#include "factor_cli/analysis/analysis_result.h"

namespace tallowmere::analysis {

void write_brief(base::TextSink& out, const AnalysisResult& result);
// The same text in memory.
std::string render_brief(const AnalysisResult& result);

}  // namespace tallowmere::analysis
