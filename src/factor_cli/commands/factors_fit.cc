#include "factor_cli/commands/factors_fit.h"

#include "base/error.h"

namespace tallowmere::commands {

// Stand-in until the command is built.
void run_factors_fit(cli::Fit /*args*/) { throw base::Error("not implemented: factors fit"); }

}  // namespace tallowmere::commands
