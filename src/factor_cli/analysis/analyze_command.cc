#include "factor_cli/analysis/analyze_command.h"

#include "base/error.h"

namespace tallowmere::analysis {

// Stand-in until the command is built.
void run_analyze(cli::AnalyzeArgs /*args*/) { throw base::Error("not implemented: analyze"); }

}  // namespace tallowmere::analysis
