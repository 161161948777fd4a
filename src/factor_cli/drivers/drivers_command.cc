#include "factor_cli/drivers/drivers_command.h"

#include "base/error.h"

namespace tallowmere::drivers {

// Stand-in until the command is built.
void run_analyze_drivers(cli::AnalyzeDriversArgs /*args*/) { throw base::Error("not implemented: analyze-drivers"); }

}  // namespace tallowmere::drivers
