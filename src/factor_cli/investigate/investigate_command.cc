#include "factor_cli/investigate/investigate_command.h"

#include "base/error.h"

namespace tallowmere::investigate {

// Stand-in until the command is built.
void run_investigate(cli::InvestigateWorkflowArgs /*args*/) { throw base::Error("not implemented: investigate"); }

}  // namespace tallowmere::investigate
