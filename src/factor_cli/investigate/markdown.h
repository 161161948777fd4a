// The investigation markdown report ("# Investigation Report"): the question and inputs, the
// top-level finding with its concentration tables, the follow-up findings and top branches,
// coverage, the drill-down graph as a mermaid block, why the run stopped, the recommended next
// question and the decision trace.
//
// Callers may rely on: the text is built from the records alone (no file is read or written);
// every text from the data or the run (names, segments, scopes, the question, decisions) is shown
// as written (base/markdown_text.h); in the mermaid block it stands on one line, escaped in the same
// way for control characters, with "<", ">", "&" and a "#" that would start a code written as the
// graph's codes ("#lt;") and double quotes as single quotes; numbers use fixed decimals; nothing
// fails.
#pragma once

#include "base/text_sink.h"
#include "factor_cli/investigate/report_json.h"

namespace tallowmere::investigate {

// A run without a stopping reason is reported as "stopped".
void write_investigate_markdown(base::TextSink& out, const InvestigationRecords& records);

}  // namespace tallowmere::investigate
