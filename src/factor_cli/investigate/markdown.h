// The investigation markdown report ("# Investigation Report"): the question and inputs, the
// top-level finding with its concentration tables, the follow-up findings and top branches,
// coverage, the drill-down graph as a mermaid block, why the run stopped, the recommended next
// question and the decision trace.
//
// Callers may rely on: the text is built from the records alone (nothing is read or written);
// table cells holding names, segments or scopes are escaped ("|" as "\|", line feeds as spaces)
// while texts outside tables are written as they are; numbers use fixed decimals; nothing fails.
#pragma once

#include "base/text_sink.h"
#include "factor_cli/investigate/report_json.h"

namespace tallowmere::investigate {

// A run without a stopping reason is reported as "stopped".
void write_investigate_markdown(base::TextSink& out, const InvestigationRecords& records);

}  // namespace tallowmere::investigate
