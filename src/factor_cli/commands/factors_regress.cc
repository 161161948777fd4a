#include "factor_cli/commands/factors_regress.h"

#include "base/error.h"

namespace tallowmere::commands {

// Stand-in until the command is built.
void run_factors_regress(cli::Regress /*args*/) { throw base::Error("not implemented: factors regress"); }

}  // namespace tallowmere::commands
