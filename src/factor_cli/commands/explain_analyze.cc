#include "factor_cli/commands/explain_analyze.h"

#include "base/error.h"

namespace tallowmere::commands {

// Stand-in until the command is built.
void run_explain_analyze(cli::ExplainAnalyze /*args*/) { throw base::Error("not implemented: explain-analyze"); }

}  // namespace tallowmere::commands
