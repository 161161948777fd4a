#include "factor_cli/drivers/investigate_command.h"

#include "base/error.h"

namespace tallowmere::drivers {

// Stand-in until the command is built.
void run_analyze_investigate(cli::InvestigateArgs /*args*/) { throw base::Error("not implemented: analyze-investigate"); }

}  // namespace tallowmere::drivers
