#include "factor_cli/commands/report.h"

#include "base/error.h"

namespace tallowmere::commands {

// Stand-in until the command is built.
void run_report(cli::Report /*args*/) { throw base::Error("not implemented: report"); }

}  // namespace tallowmere::commands
