#include "factor_cli/suggest/suggest_command.h"

#include "base/csv.h"
#include "factor_cli/suggest/suggest_profile.h"
#include "factor_cli/suggest/suggest_report.h"

namespace tallowmere::suggest {

void run_analyze_suggest(options::AnalyzeSuggestArgs args) {
  // Profiling reads and closes the input before the first file is written, so a failure there
  // leaves nothing on disk.
  SuggestReport report =
      base::naming_csv_errors("input", args.input, [&] { return profile_suggest_input(args); });
  write_suggest_outputs(report, args);
}

}  // namespace tallowmere::suggest
