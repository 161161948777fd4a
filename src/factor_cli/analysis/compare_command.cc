#include "factor_cli/analysis/compare_command.h"

#include "base/error.h"

namespace tallowmere::analysis {

// Stand-in until the command is built.
void run_analyze_compare(cli::AnalyzeCompareArgs /*args*/) { throw base::Error("not implemented: analyze-compare"); }

}  // namespace tallowmere::analysis
