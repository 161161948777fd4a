#include "factor_cli/commands/analyze_validate.h"

#include "base/error.h"

namespace tallowmere::commands {

// Stand-in until the command is built.
void run_analyze_validate(cli::AnalyzeArgs /*args*/) { throw base::Error("not implemented: analyze-validate"); }

}  // namespace tallowmere::commands
