#include "factor_cli/inputs/suggest_command.h"

#include "base/error.h"

namespace tallowmere::inputs {

// Stand-in until the command is built.
void run_analyze_suggest(cli::AnalyzeSuggestArgs /*args*/) { throw base::Error("not implemented: analyze-suggest"); }

}  // namespace tallowmere::inputs
