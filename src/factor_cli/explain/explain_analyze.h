// The explain-analyze command: grounded bullets about an analysis or investigation report.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
//
// A JSON file that is neither an analysis report nor an investigation report (json_reports.h) is
// refused before any model runs, naming the file and the two keys it lacks.
//
// The answer is the model's reply cleaned into at most max(1, --max-bullets) "- " lines; with
// --strict-facts true an answer that does not stick to the report's evidence is replaced by
// bullets built from the evidence itself, and one line on standard error says so and why
// ("Warning: the model's answer was replaced: numbers not found in the evidence: 109.7"); standard
// output has the same form either way. A failing model call ends the command with the client's
// error: there is no fallback for it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "factor_cli/options/options.h"

namespace tallowmere::explain {

void run_explain_analyze(options::ExplainAnalyzeArgs args);

// The reply turned into "- " bullets joined by "\n" (empty when no line survives): the text after
// the last "assistant" when there is one, markdown emphasis, code marks and "//" (outside URLs)
// removed, leading "-" and "*" markers stripped, prompt-echo lines ("question:", "analysis
// context:", "here is", "summary:") and lines with fewer than 8 ASCII letters dropped, white
// space collapsed, repeats (ignoring ASCII case) dropped, at most `limit` lines kept.
std::string clean_llm_bullets(std::string_view reply, size_t limit);

}  // namespace tallowmere::explain
