// Dispatch: runs exactly one operation for the chosen subcommand, moving its option record in.
//
// Callers may rely on: dispatch writes nothing itself and adds no context; an error of the run
// operation propagates unchanged (as the `base::Error` it threw).
#pragma once

#include "factor_cli/cli/commands.h"

namespace tallowmere::cli {

void dispatch(Cli cli);

}  // namespace tallowmere::cli
