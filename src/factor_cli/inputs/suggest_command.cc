#include "factor_cli/inputs/suggest_command.h"

#include "factor_cli/inputs/suggest_profile.h"
#include "factor_cli/inputs/suggest_report.h"

namespace tallowmere::inputs {

void run_analyze_suggest(cli::AnalyzeSuggestArgs args) {
  // Profiling reads and closes the input before the first file is written, so a failure there
  // leaves nothing on disk.
  SuggestReport report = profile_suggest_input(args);
  write_suggest_outputs(report, args);
}

}  // namespace tallowmere::inputs
