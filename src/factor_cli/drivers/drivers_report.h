// The three renderings of an analyze-drivers result: the summary block on standard output, the
// markdown report and the JSON report.
//
// Callers may rely on:
//   - the summary lines and the JSON report hold names, paths and labels as they are; the
//     markdown report shows them as written (base/markdown_text.h);
//   - percentages are printed with one decimal and a sign, the fit error as a percentage with
//     two decimals, term values with four decimals grouped by "_" (more where a term's base and
//     new values differ but would read the same: as many as it takes to tell them apart), the
//     residual amount signed and grouped by ","; the explained share is printed with every digit it needs to
//     read back exactly (100, 87.5, 87.53246753246754); a percentage or a term value that does not exist
//     reads "n/a (from 0)" (from a base of 0) or "n/a" in text and null in the JSON report;
//   - the JSON report's keys are sorted at every level and non-finite numbers are null; the
//     modeled totals and the explained share are not part of it;
//   - rows left out of the split (left_out_rows.h) are listed under "Rows left out of the split"
//     after the closure check, and under the JSON key "left_out"; a run that leaves out no row
//     has neither the section nor the key.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/text_sink.h"
#include "factor_cli/drivers/identity.h"
#include "factor_cli/drivers/left_out_rows.h"
#include "factor_cli/drivers/residual_signals.h"
#include "factor_cli/options/options.h"

namespace tallowmere::drivers {

// The summary block, one element per line.
std::vector<std::string> drivers_summary_lines(const IdentityCandidate& identity, const ChangeSplit& split,
                                               const std::vector<LeftOutGroup>& left_out,
                                               const ResidualSummary& residual,
                                               const std::string& window_label);

// The markdown report. `out_path` is the report path (--out or the default), whose markdown and
// JSON siblings are listed under "Artifacts written" whatever the output format.
void write_drivers_markdown(base::TextSink& out, const options::AnalyzeDriversArgs& args,
                            const IdentityCandidate& identity, const ResidualSummary& residual,
                            const std::string& window_label, const ChangeSplit& split,
                            const std::vector<LeftOutGroup>& left_out, const std::filesystem::path& out_path);

// The JSON report, pretty-printed with a two-space indent, without a final line feed.
void write_drivers_json(base::TextSink& out, const options::AnalyzeDriversArgs& args,
                        const IdentityCandidate& identity, const ResidualSummary& residual,
                        const std::string& window_label, const ChangeSplit& split,
                        const std::vector<LeftOutGroup>& left_out);

}  // namespace tallowmere::drivers
